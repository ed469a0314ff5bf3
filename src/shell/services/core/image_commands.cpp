// plugin:image: RGBA images that page script holds by resource id.
#include "shell/impl/core.hpp"
#include "shell/services/core/command_util.hpp"

namespace tarvex::shell::commands {
namespace {

// A page holds a bounded number and size of images: any admitted page could otherwise fill the
// program's memory with them. The image keeps its share of the budget until it is let go.
Result<json> add_image(const Invoke& i, Image image) {
  TARVEX_TRY(share, image_share(i, image));
  struct Held {
    std::shared_ptr<ImageShare> share;
    Image image;
  };
  auto held = std::make_shared<Held>(Held{std::move(share), std::move(image)});
  return json(i.app_handle().core()->resources.add(std::shared_ptr<Image>(held, &held->image), i.page()));
}

// The lookup asks for an Image, so an id that names no image gives null and becomes an error. The
// shared pointer keeps the pixels alive while the handler works.
Result<std::shared_ptr<Image>> image_arg(const Invoke& i) {
  TARVEX_TRY(rid, i.arg<std::uint32_t>("rid"));
  auto image = i.app_handle().core()->resources.get<Image>(rid);
  if (!image) return make_error("resource id " + std::to_string(rid) + " is not an image");
  return image;
}

// Bytes as an array of numbers, or the call's raw bytes payload.
Result<std::vector<std::uint8_t>> bytes_arg(const Invoke& i, std::string_view key) {
  // A raw payload wins: when there is one, key is not looked at.
  if (i.has_bytes()) return i.bytes();
  return i.arg<std::vector<std::uint8_t>>(key);
}

}  // namespace

void register_image_commands(CommandRegistry& r) {
  r.add("plugin:image|new", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(rgba, i.arg<std::vector<std::uint8_t>>("rgba"));
          TARVEX_TRY(width, i.arg<std::uint32_t>("width"));
          TARVEX_TRY(height, i.arg<std::uint32_t>("height"));
          TARVEX_CHECK(check_image_size(width, height));
          if (width == 0 || height == 0 || rgba.size() != std::size_t(width) * height * 4)
            return make_error("rgba must hold width * height * 4 bytes (" + std::to_string(std::size_t(width) * height * 4) +
                              "), got " + std::to_string(rgba.size()));
          return add_image(i, Image{width, height, std::move(rgba)});
        }));
  r.add("plugin:image|from_bytes", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(bytes, bytes_arg(i, "bytes"));
          TARVEX_TRY(image, decode_image(bytes));
          return add_image(i, std::move(image));
        }));
  r.add("plugin:image|from_path", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(path, i.arg<std::string>("path"));
          TARVEX_TRY(image, image_from_file(i, path));
          return add_image(i, std::move(image));
        }));
  r.add("plugin:image|rgba", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(image, image_arg(i));
          return json(image->rgba);
        }));
  r.add("plugin:image|size", sync([](Invoke& i) -> Result<json> {
          TARVEX_TRY(image, image_arg(i));
          return json{{"width", image->width}, {"height", image->height}};
        }));
}

}  // namespace tarvex::shell::commands
