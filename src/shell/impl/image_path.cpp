/*
 * Decides from text alone whether a path lies under one of the given roots, and returns it
 * normalized if so. Checks run from the raw text to single names and then to a comparison with
 * each root, and the first failed check refuses the path.
 */
#include "shell/impl/image_path.hpp"

#include <algorithm>
#include <string>

namespace tarvex::shell {
namespace {

namespace fs = std::filesystem;

constexpr bool kWindows = fs::path::preferred_separator == L'\\';

bool is_separator(char c) { return c == '/' || (kWindows && c == '\\'); }

// Going through char8_t makes the path read the bytes as UTF-8 rather than in the platform's
// narrow encoding.
fs::path from_utf8(std::string_view text) { return fs::path(std::u8string(text.begin(), text.end())); }

// Windows compares names without regard to ASCII case.
bool same_name(const fs::path& a, const fs::path& b) {
  if (!kWindows) return a == b;
  auto x = a.u8string(), y = b.u8string();
  return std::equal(x.begin(), x.end(), y.begin(), y.end(), [](char8_t l, char8_t r) {
    auto fold = [](char8_t c) { return c >= u8'A' && c <= u8'Z' ? char8_t(c - u8'A' + u8'a') : c; };
    return fold(l) == fold(r);
  });
}

bool acceptable_name(const fs::path& part) {
  auto name = part.u8string();
  // A trailing separator yields an empty last part.
  if (name.empty()) return true;
  if (name == u8"..") return false;
  if (!kWindows) return true;
  // Windows drops trailing dots and spaces ("..  " is the parent) and reads ':' as a stream.
  if (name.find(u8':') != std::u8string::npos) return false;
  return name == u8"." || (name.back() != u8'.' && name.back() != u8' ');
}

}  // namespace

std::optional<fs::path> image_path_by_text(std::string_view text, const std::vector<fs::path>& roots) {
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  // Two leading separators: a network or device path on Windows.
  if (text.size() >= 2 && is_separator(text[0]) && is_separator(text[1])) return std::nullopt;
  fs::path path = from_utf8(text);
  if (!path.is_absolute()) return std::nullopt;
  if (kWindows) {
    // Only a root name such as "C:" passes.
    auto drive = path.root_name().u8string();
    if (drive.size() != 2 || drive[1] != u8':') return std::nullopt;
  }
  // Must run before normalizing, which would fold "a/../b" into "b" and hide the "..".
  for (const auto& part : path.relative_path())
    if (!acceptable_name(part)) return std::nullopt;
  path = path.lexically_normal();
  for (const auto& root : roots) {
    fs::path base = root.lexically_normal();
    // A root written with a trailing separator ends in an empty part, which would match no real
    // name.
    if (!base.has_filename()) base = base.parent_path();
    if (base.empty() || !base.is_absolute()) continue;
    auto p = path.begin();
    bool under = true;
    // Compares whole parts, so "/app/data2/x.png" is not under "/app/data".
    for (auto b = base.begin(); b != base.end() && under; ++b, ++p) under = p != path.end() && same_name(*b, *p);
    // The path must have a part left beyond the root's own.
    if (under && p != path.end()) return path;
  }
  return std::nullopt;
}

}  // namespace tarvex::shell
