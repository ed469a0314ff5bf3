/*
 * Turns the update host's JSON into a ReleaseManifest and then selects one package from it. Text
 * passes through the bounded parser first; fields are then checked for presence and type, and the
 * first problem ends the parse with an error. The result has one of two shapes, a table of
 * platforms or a single top-level package. pick_package hides that difference from its caller.
 */
#include "shell/services/updater/release_manifest.hpp"
#include "shell/impl/bounded_json.hpp"

namespace tarvex::shell::updater {
namespace {

using json = nlohmann::json;

Error invalid_type(const json& value, std::string_view expected) {
  return make_error("invalid type: " + describe_json(value) + ", expected " + std::string(expected));
}

// A missing key and an explicit null both give an empty optional. Another type is an error, so a
// mistyped field is not mistaken for an absent one.
Result<std::optional<std::string>> optional_string(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return invalid_type(*it, "a string");
  return std::optional<std::string>(it->get<std::string>());
}

// Reads exactly n decimal digits, so signs and spaces fail. It checks the bounds itself, which
// lets is_rfc3339 call it before testing the length. After a failure out may hold a partial
// number.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

int days_in_month(int year, int month) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 1900 divides by 100 but not by 400, so its February has 28 days; that of 2000 has 29. The
  // month must already lie in 1 to 12, because it indexes the array.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : days[month - 1];
}

Result<PackageRef> package_entry(const std::string& key, const json& value) {
  if (!value.is_object()) return invalid_type(value, "struct ReleaseManifestPlatform");
  PackageRef ref;
  for (const char* field : {"url", "signature"}) {
    auto it = value.find(field);
    if (it == value.end()) return make_error("missing field `" + std::string(field) + "` for platform `" + key + "`");
    if (!it->is_string()) return invalid_type(*it, "a string");
    (std::string_view(field) == "url" ? ref.url : ref.signature) = it->get<std::string>();
  }
  return ref;
}

}  // namespace

std::string describe_json(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + value.dump() + "`";
    case json::value_t::number_float: return "floating point `" + value.dump() + "`";
    // dump adds the quotation marks and escapes, so the text hello is described as string "hello".
    case json::value_t::string: return "string " + value.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

bool is_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // Date and time fill indexes 0 to 18, so the minimum of 20 guarantees that s[19], read below,
  // exists.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day))
    return false;
  if (s[10] != 'T' && s[10] != 't') return false;
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return false;
  // The month is tested before days_in_month uses it. Second 60 is accepted for leap seconds.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60)
    return false;
  std::size_t pos = 19;
  if (s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    // A dot needs at least one digit after it: "10:00:00.Z" fails, "10:00:00.5Z" passes.
    if (pos == start) return false;
  }
  if (pos >= s.size()) return false;
  if (s[pos] == 'Z' || s[pos] == 'z') return pos + 1 == s.size();
  if (s[pos] != '+' && s[pos] != '-') return false;
  int oh, om;
  // For "+02:00" the hours start at pos + 1, the colon is at pos + 3, the minutes start at pos +
  // 4, and the text must end at pos + 6.
  if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
    return false;
  return oh <= 23 && om <= 59 && pos + 6 == s.size();
}

Result<ReleaseManifest> parse_release_manifest(const json& value) {
  if (!value.is_object()) return invalid_type(value, "struct RemoteRelease");
  ReleaseManifest m;

  auto version_it = value.find("version");
  // "name" is consulted only when "version" is absent; a "version" of null is a type error
  // instead.
  if (version_it == value.end()) version_it = value.find("name");
  if (version_it == value.end()) return make_error("missing field `version`");
  if (!version_it->is_string()) return invalid_type(*version_it, "a semver version string");
  m.version_text = version_it->get<std::string>();
  auto parsed = SemVer::parse(m.version_text);
  if (!parsed) return make_error("invalid value for `version`: " + parsed.error().message);
  m.version = std::move(parsed).value();

  auto notes = optional_string(value, "notes");
  if (!notes) return notes.error();
  m.notes = notes.value();

  auto date = optional_string(value, "pub_date");
  if (!date) return date.error();
  if (date.value()) {
    // The date is validated but kept as the host's text, not converted.
    if (!is_rfc3339(*date.value()))
      return make_error("invalid value for `pub_date`: " + json(*date.value()).dump() +
                        " is not an RFC 3339 date-time");
    m.pub_date = date.value();
  }

  auto platforms = value.find("platforms");
  if (platforms != value.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return invalid_type(*platforms, "a map of platforms");
    std::map<std::string, PackageRef> table;
    for (const auto& [key, entry] : platforms->items()) {
      auto ref = package_entry(key, entry);
      // One malformed entry fails the whole manifest, even if it belongs to a platform that would
      // not be picked.
      if (!ref) return ref.error();
      table.emplace(key, std::move(ref).value());
    }
    m.platforms = std::move(table);
    // With a table present the top-level "url" and "signature" are not read, and package stays
    // empty.
    return m;
  }

  auto url = optional_string(value, "url");
  if (!url) return url.error();
  if (!url.value()) return make_error("the `url` field was not set on the updater response");
  auto signature = optional_string(value, "signature");
  if (!signature) return signature.error();
  if (!signature.value()) return make_error("the `signature` field was not set on the updater response");
  m.package = PackageRef{*url.value(), *signature.value()};
  return m;
}

Result<ReleaseManifest> parse_release_manifest_text(std::string_view text) {
  auto value = parse_bounded_json(text);
  if (!value) return make_error("the response is " + value.error().message);
  return parse_release_manifest(value.value());
}

Result<std::pair<std::string, PackageRef>> pick_package(const ReleaseManifest& manifest,
                                                        const std::vector<std::string>& keys) {
  if (!manifest.platforms) {
    if (keys.empty()) return make_error("no platform key to look up");
    // The single package carries no key of its own, so the last key given is reported as the
    // match.
    return std::make_pair(keys.back(), manifest.package);
  }
  // The order of keys decides, not that of the table: with "x-nsis" before "x", the more specific
  // entry wins when both exist.
  for (const auto& key : keys) {
    auto it = manifest.platforms->find(key);
    if (it != manifest.platforms->end()) return std::make_pair(key, it->second);
  }
  std::string tried;
  for (const auto& key : keys) tried += (tried.empty() ? "`" : ", `") + key + "`";
  return make_error("the platform " + tried + " was not found in the response `platforms` object");
}

}  // namespace tarvex::shell::updater
