#include "shell/impl/bounded_json.hpp"

#include <string>

namespace tarvex::shell {
namespace {

// The deepest nesting of arrays and objects, brackets inside strings not counted. Stops at
// the first level past `limit`. A linear scan: cheaper than a parser callback on every value,
// which the command bridge would pay on each call.
bool deeper_than(std::string_view text, std::size_t limit) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

Result<nlohmann::json> parse_bounded_json(std::string_view text, std::size_t max_depth) {
  using nlohmann::json;
  if (deeper_than(text, max_depth)) return make_error("nested deeper than " + std::to_string(max_depth) + " levels");
  json value = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return make_error("not valid JSON");
  return value;
}

}  // namespace tarvex::shell
