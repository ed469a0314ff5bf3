// The tray tooltip that a status text from page script becomes.
#pragma once

#include <string>
#include <string_view>

namespace tarvex::tray {

// "Tarvex Didoza" for a text that is empty or only Unicode White_Space, else
// "Tarvex Didoza: " followed by the text exactly as given.
std::string tooltip_for_status(std::string_view text);
// Whether every code point of the UTF-8 text has the Unicode White_Space property
// (true for the empty text; a malformed sequence counts as not blank).
bool is_blank(std::string_view utf8);

}  // namespace tarvex::tray
