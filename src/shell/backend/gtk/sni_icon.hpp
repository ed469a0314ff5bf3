// Pixel and text conversions for StatusNotifierItem properties; no D-Bus here.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "shell/image.hpp"
#include "shell/menu.hpp"
#include "shell/result.hpp"

namespace tarvex::shell::gtk::sni {

// RGBA (straight alpha) to the ARGB32 pixels of IconPixmap, in network (big-endian) byte
// order: A, R, G, B for every pixel. An image whose byte count does not match its size is refused.
Result<std::vector<std::uint8_t>> argb32_big_endian(const Image& image);

// dbusmenu labels treat "_" as the mnemonic mark: a literal underscore is doubled.
std::string menu_label(const std::string& text);

// A text that changes whenever anything a host shows of the menu changes.
std::string menu_fingerprint(const MenuModel* menu);

}  // namespace tarvex::shell::gtk::sni
