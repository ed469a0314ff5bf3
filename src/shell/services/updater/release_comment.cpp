/*
 * Splits a signature's trusted comment into version and file name and compares them with the
 * offered version and the download address. check_release_comment parses first, then compares
 * versions, then names, and returns an error at the first mismatch. It does not look at the
 * signature itself, so that has to be verified separately.
 */
#include "shell/services/updater/release_comment.hpp"

#include "shell/services/updater/semver.hpp"

namespace tarvex::shell::updater {
namespace {

constexpr std::string_view kHead = "tarvex-release version:";
constexpr std::string_view kFile = " file:";

// Bytes from 0x80 up pass; without the cast they would be negative where char is signed, and
// refused.
bool plain_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  return true;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<ReleaseComment> parse_release_comment(std::string_view c) {
  if (!c.starts_with(kHead)) return std::nullopt;
  c.remove_prefix(kHead.size());
  auto sep = c.find(kFile);
  if (sep == std::string_view::npos) return std::nullopt;
  // "tarvex-release version:1.4.0 file:app.msi" gives "1.4.0" and "app.msi". A second " file:"
  // stays in the name, whose space is then refused.
  std::string_view version = c.substr(0, sep), file = c.substr(sep + kFile.size());
  if (!plain_token(version) || !plain_token(file)) return std::nullopt;
  return ReleaseComment{std::string(version), std::string(file)};
}

std::string last_path_segment(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  if (auto slash = url.rfind('/'); slash != std::string_view::npos) url.remove_prefix(slash + 1);
  std::string out;
  for (std::size_t i = 0; i < url.size(); ++i) {
    // Decoding follows the split, so "%2F" becomes a slash within the name and starts no new
    // segment. An incomplete "%4" is copied as it is.
    const int hi = url[i] == '%' && i + 2 < url.size() ? hex_value(url[i + 1]) : -1;
    const int lo = hi >= 0 ? hex_value(url[i + 2]) : -1;
    if (lo >= 0) {
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else {
      out += url[i];
    }
  }
  return out;
}

Status check_release_comment(std::string_view trusted_comment, std::string_view manifest_version,
                             std::string_view download_url) {
  auto comment = parse_release_comment(trusted_comment);
  // Anything else ever signed with the release key (minisign's default comment, a hand-signed
  // file) would otherwise be replayable under any version and name.
  if (!comment)
    return make_error("the package's signature is not bound to a release: its trusted comment is not "
                      "`tarvex-release version:<version> file:<file>`");
  auto signed_version = SemVer::parse(comment->version);
  auto offered = SemVer::parse(manifest_version);
  // Precedence ignores build metadata: 1.4.0+a equals 1.4.0+b until the builds are compared as
  // well.
  if (!signed_version || !offered || !(signed_version.value() == offered.value()) ||
      signed_version.value().build != offered.value().build)
    return make_error("the package was signed for version " + comment->version + ", not for the offered " +
                      std::string(manifest_version));
  if (std::string segment = last_path_segment(download_url); segment != comment->file)
    return make_error("the package was signed as " + comment->file + ", not as " + segment);
  return ok_status();
}

}  // namespace tarvex::shell::updater
