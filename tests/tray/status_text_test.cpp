/*
 * Checks how a status text becomes the tray tooltip. A text with anything visible in it follows
 * the product name and a colon unchanged, outer spaces included. An empty text, or one made up
 * only of Unicode white space, leaves the product name alone, while malformed UTF-8 is copied byte
 * for byte.
 */
#include <gtest/gtest.h>

#include "tray/status_text.hpp"

namespace tarvex::tray {
namespace {

TEST(StatusText, TooltipFromStatus) {
  struct Case { std::string text; std::string tooltip; };
  const Case cases[] = {
      {"Online", "Tarvex Didoza: Online"},
      {" Online ", "Tarvex Didoza:  Online "},
      {"", "Tarvex Didoza"},
      {" \t\r\n\v\f", "Tarvex Didoza"},
      {"\u3000", "Tarvex Didoza"},
      {"\u0085\u00A0\u1680\u2000\u200A\u2028\u2029\u202F\u205F", "Tarvex Didoza"},
      {"\u200B", "Tarvex Didoza: \u200B"},  // zero width space has no White_Space property
      {"\u180E", "Tarvex Didoza: \u180E"},
      {" x ", "Tarvex Didoza:  x "},
      {"\xC2", "Tarvex Didoza: \xC2"},          // truncated sequence
      {"\xC0\xA0", "Tarvex Didoza: \xC0\xA0"},  // overlong form of U+0020
      {"Caf\u00E9 \U0001F600", "Tarvex Didoza: Caf\u00E9 \U0001F600"},
  };
  for (const auto& c : cases) EXPECT_EQ(tooltip_for_status(c.text), c.tooltip) << c.text;
}

}  // namespace
}  // namespace tarvex::tray
