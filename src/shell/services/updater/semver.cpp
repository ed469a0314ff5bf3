/*
 * Parses semantic versions strictly and orders them by precedence. Parsing peels the text from the
 * right, first the build metadata, then the pre-release, and leaves three numbers that must all be
 * present. The ordering relies on what parsing has ruled out, above all leading zeros in numeric
 * identifiers, so a SemVer filled in by hand must keep the same rules.
 */
#include "shell/services/updater/semver.hpp"

#include <charconv>

namespace tarvex::shell::updater {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_ident_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool valid_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_ident_char(c)) return false;
  return true;
}

// "0" passes and "01" fails. Once the digits are known to be plain, the conversion can fail only
// by overflowing 64 bits.
Result<std::uint64_t> numeric(std::string_view s, std::string_view what) {
  if (!is_digits(s)) return make_error("invalid " + std::string(what) + " version number");
  if (s.size() > 1 && s[0] == '0') return make_error("invalid leading zero in " + std::string(what) + " version number");
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size())
    return make_error("value of " + std::string(what) + " version number exceeds u64::MAX");
  return v;
}

// Empty pieces are kept, so "1..2" gives "1", "" and "2" and the callers can reject the gap. Even
// an empty input gives one piece.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    auto pos = s.find(sep, start);
    out.push_back(s.substr(start, pos == std::string_view::npos ? std::string_view::npos : pos - start));
    if (pos == std::string_view::npos) break;
    start = pos + 1;
  }
  return out;
}

}  // namespace

Result<SemVer> SemVer::parse(std::string_view text) {
  if (text.empty()) return make_error("empty string, expected a semver version");
  SemVer v;
  std::string_view core = text;
  // Build metadata is cut off before the search for '-', since it may contain one: "1.0.0+a-b" has
  // no pre-release.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    auto build = core.substr(plus + 1);
    for (auto id : split(build, '.'))
      if (!valid_identifier(id)) return make_error("invalid build metadata in '" + std::string(text) + "'");
    v.build = std::string(build);
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    auto pre = core.substr(dash + 1);
    for (auto id : split(pre, '.')) {
      if (!valid_identifier(id)) return make_error("invalid pre-release identifier in '" + std::string(text) + "'");
      // Only all-digit identifiers are barred from a leading zero: "01" fails, "0a" passes.
      if (is_digits(id) && id.size() > 1 && id[0] == '0')
        return make_error("invalid leading zero in pre-release identifier of '" + std::string(text) + "'");
      v.pre.emplace_back(id);
    }
    core = core.substr(0, dash);
  }
  auto parts = split(core, '.');
  if (parts.size() != 3) return make_error("unexpected version form '" + std::string(text) + "', expected MAJOR.MINOR.PATCH");
  auto ma = numeric(parts[0], "major");
  if (!ma) return ma.error();
  auto mi = numeric(parts[1], "minor");
  if (!mi) return mi.error();
  auto pa = numeric(parts[2], "patch");
  if (!pa) return pa.error();
  v.major = ma.value();
  v.minor = mi.value();
  v.patch = pa.value();
  return v;
}

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  // The identifiers rc and 1 with build 7 after 2.0.0 give "2.0.0-rc.1+7".
  for (std::size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
  if (!build.empty()) s += "+" + build;
  return s;
}

int compare(const SemVer& a, const SemVer& b) {
  auto cmp = [](std::uint64_t x, std::uint64_t y) { return x < y ? -1 : (x > y ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // A version without pre-release ranks above one with.
  if (a.pre.empty() || b.pre.empty()) return a.pre.empty() == b.pre.empty() ? 0 : (a.pre.empty() ? 1 : -1);
  for (std::size_t i = 0; i < a.pre.size() && i < b.pre.size(); ++i) {
    const auto& x = a.pre[i];
    const auto& y = b.pre[i];
    bool xn = is_digits(x), yn = is_digits(y);
    if (xn && yn) {
      if (x.size() != y.size()) return x.size() < y.size() ? -1 : 1;  // no leading zeros: longer is larger
      // Digit strings of equal length sort as text in numeric order, so no conversion is needed
      // and very long identifiers cannot overflow.
      if (int c = x.compare(y)) return c < 0 ? -1 : 1;
    } else if (xn != yn) {
      return xn ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else if (int c = x.compare(y)) {
      return c < 0 ? -1 : 1;
    }
  }
  // When all shared identifiers are equal, the longer list ranks higher: 1.0.0-rc is below
  // 1.0.0-rc.1.
  return cmp(a.pre.size(), b.pre.size());
}

}  // namespace tarvex::shell::updater
