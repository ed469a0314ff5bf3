/*
 * Embeds a marker text in the program at compile time and finds such a marker again by scanning a
 * program file from disk. The scan reads the file in blocks and turns the three letters after the
 * prefix into a kind name. For the running program the scan is done once and its answer, found or
 * not, is kept for the life of the process.
 */
#include "shell/services/updater/installer_kind.hpp"

#include <array>
#include <cstring>
#include <fstream>
#include <vector>

#include "shell/paths.hpp"
#include "tarvex/settings.hpp"

namespace tarvex::shell::updater {
namespace {

constexpr std::string_view kPrefix = "__TARVEX_INSTALLER_KIND:";
// The 24 prefix characters and three letters make 27; the arrays have one more element, which
// stays zero.
constexpr std::size_t kMarkerSize = kPrefix.size() + 3;

constexpr std::array<char, kMarkerSize + 1> make_marker() {
  std::array<char, kMarkerSize + 1> out{};
  for (std::size_t i = 0; i < kPrefix.size(); ++i) out[i] = kPrefix[i];
  for (std::size_t i = 0; i < 3; ++i) out[kPrefix.size() + i] = settings::kInstallerMarkerKind[i];
  return out;
}

// Kept in the file even though nothing reads it in memory: the file is what is examined.
[[gnu::used]] constexpr std::array<char, kMarkerSize + 1> kInstallerMarker = make_marker();

// Reads exactly three characters, so the caller must have checked that they lie inside the buffer.
std::optional<std::string> kind_of_letters(const char* letters) {
  if (std::memcmp(letters, "MSI", 3) == 0) return std::string("msi");
  if (std::memcmp(letters, "NSS", 3) == 0) return std::string("nsis");
  if (std::memcmp(letters, "DEB", 3) == 0) return std::string("deb");
  return std::nullopt;
}

}  // namespace

std::optional<std::string> installer_kind_of_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::vector<char> buf(1 << 20);
  std::size_t kept = 0;
  while (in) {
    in.read(buf.data() + kept, static_cast<std::streamsize>(buf.size() - kept));
    std::size_t have = kept + static_cast<std::size_t>(in.gcount());
    if (have < kMarkerSize) break;
    std::string_view view(buf.data(), have);
    // Other copies of the prefix (the search text itself) are followed by other letters.
    for (auto pos = view.find(kPrefix); pos != std::string_view::npos; pos = view.find(kPrefix, pos + 1)) {
      // The marker is cut off by the end of the block. Its start is among the last 26 bytes, which
      // are carried over below, so the next round sees it whole.
      if (pos + kMarkerSize > have) break;
      if (auto kind = kind_of_letters(buf.data() + pos + kPrefix.size())) return kind;
    }
    // One byte less than a marker: enough to complete a split one, too little to hold a whole one
    // already examined.
    kept = kMarkerSize - 1;
    std::memmove(buf.data(), buf.data() + have - kept, kept);
    if (in.gcount() == 0) break;
  }
  return std::nullopt;
}

std::optional<std::string> running_installer_kind() {
  static const std::optional<std::string> kind = [] {
    auto exe = paths::executable_file();
    return exe ? installer_kind_of_file(exe.value()) : std::nullopt;
  }();
  return kind;
}

bool installed_by_package_manager() { return running_installer_kind() == std::optional<std::string>("deb"); }

}  // namespace tarvex::shell::updater
