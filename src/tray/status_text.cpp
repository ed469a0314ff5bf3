/*
 * Builds the tray tooltip from a status text, leaving the text out when it is blank. Blankness is
 * found by decoding the UTF-8 one code point at a time and stopping at the first that is malformed
 * or not white space.
 */
#include "tray/status_text.hpp"

#include <cstdint>
#include <optional>

#include "tray/tray.hpp"

namespace tarvex::tray {
namespace {

// The code points with the White_Space property (Unicode 15).
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// Decodes the code point at `i` and advances past it; nothing for a malformed sequence.
std::optional<std::uint32_t> next_code_point(std::string_view s, std::size_t& i) {
  auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  std::uint8_t b0 = byte(i);
  std::size_t len;
  std::uint32_t cp;
  std::uint32_t min;
  if (b0 < 0x80) {
    ++i;
    return b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    // `min` is the smallest code point that needs this length, so overlong forms are refused
    // below: C0 A0 decodes to 0x20, which is under 0x80, and does not pass as a space.
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // Checked before the following bytes are read, so a text cut off mid-sequence is never read past
  // its end.
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    std::uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

}  // namespace

bool is_blank(std::string_view utf8) {
  std::size_t i = 0;
  while (i < utf8.size()) {
    auto cp = next_code_point(utf8, i);
    if (!cp || !is_white_space(*cp)) return false;
  }
  return true;
}

std::string tooltip_for_status(std::string_view text) {
  if (is_blank(text)) return kTrayTooltip;
  return std::string(kTrayTooltip) + ": " + std::string(text);
}

}  // namespace tarvex::tray
