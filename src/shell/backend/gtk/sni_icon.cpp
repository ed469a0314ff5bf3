/*
 * Prepares image and menu data for the bus: pixels are reordered into ARGB bytes, underscores in
 * labels are doubled, and a whole menu is flattened into one string that can be compared. The
 * functions hold no state and can be called in any order. A mismatched image comes back as an
 * error, while the text functions have no failure result.
 */
#include "shell/backend/gtk/sni_icon.hpp"

#include "shell/log.hpp"

namespace tarvex::shell::gtk::sni {

Result<std::vector<std::uint8_t>> argb32_big_endian(const Image& image) {
  const std::uint64_t pixels = std::uint64_t{image.width} * image.height;
  if (image.width == 0 || image.height == 0 || image.rgba.size() != pixels * 4) {
    return make_error(fill("tray icon image of {}x{} pixels has {} bytes",
                           {std::to_string(image.width), std::to_string(image.height),
                            std::to_string(image.rgba.size())}));
  }
  std::vector<std::uint8_t> out(image.rgba.size());
  for (std::size_t i = 0; i < image.rgba.size(); i += 4) {
    // Alpha moves to the front: R, G, B, A of 10, 20, 30, 255 becomes 255, 10, 20, 30.
    out[i] = image.rgba[i + 3];
    out[i + 1] = image.rgba[i];
    out[i + 2] = image.rgba[i + 1];
    out[i + 3] = image.rgba[i + 2];
  }
  return out;
}

std::string menu_label(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    out.push_back(c);
    if (c == '_') out.push_back('_');
  }
  return out;
}

namespace {

void append_item(std::string& out, const MenuItemModel& item) {
  out += std::to_string(static_cast<int>(item.kind));
  out += '\x1f';
  out += item.id;
  out += '\x1f';
  out += item.text;
  out += '\x1f';
  out += item.predefined;
  out += '\x1f';
  out += item.enabled ? '1' : '0';
  out += item.checked ? '1' : '0';
  // The braces record nesting, so moving an item into or out of a submenu changes the text.
  out += '{';
  for (const auto& child : item.children) {
    if (child) append_item(out, *child);
  }
  out += '}';
}

}  // namespace

std::string menu_fingerprint(const MenuModel* menu) {
  // No menu gives an empty text; a menu without items still gives "menu:", its id and "{}".
  if (!menu) return {};
  std::string out = "menu:" + menu->id + "{";
  for (const auto& item : menu->items) {
    if (item) append_item(out, *item);
  }
  out += '}';
  return out;
}

}  // namespace tarvex::shell::gtk::sni
