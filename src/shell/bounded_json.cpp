#include "shell/bounded_json.hpp"

#include <string>

namespace tarvex::shell {
namespace {

struct TooDeep {};

}  // namespace

Result<nlohmann::json> parse_bounded_json(std::string_view text, std::size_t max_depth) {
  using nlohmann::json;
  // The parser itself keeps its levels on the heap; the callback stops it at the bound.
  auto bound = [max_depth](int depth, json::parse_event_t event, json&) {
    if ((event == json::parse_event_t::object_start || event == json::parse_event_t::array_start) &&
        static_cast<std::size_t>(depth) >= max_depth)
      throw TooDeep{};
    return true;
  };
  try {
    json value = json::parse(text, bound, /*allow_exceptions=*/false);
    if (value.is_discarded()) return make_error("not valid JSON");
    return value;
  } catch (const TooDeep&) {
    return make_error("nested deeper than " + std::to_string(max_depth) + " levels");
  }
}

}  // namespace tarvex::shell
