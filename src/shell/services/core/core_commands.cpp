#include "shell/services/core/core_commands.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

#include "shell/impl/core.hpp"
#include "shell/impl/image_path.hpp"
#include "shell/paths.hpp"
#include "shell/services/core/command_util.hpp"

namespace tarvex::shell {

void register_core_commands(CommandRegistry& registry) {
  commands::register_app_commands(registry);
  commands::register_event_commands(registry);
  commands::register_image_commands(registry);
  commands::register_menu_commands(registry);
  commands::register_path_commands(registry);
  commands::register_resources_commands(registry);
  commands::register_tray_commands(registry);
  commands::register_webview_commands(registry);
  commands::register_window_commands(registry);
}

namespace commands {

// An unknown label is an error, never a fall back to the calling window.
Result<Window> target_window(const Invoke& invoke) {
  TARVEX_TRY(label, invoke.optional_arg<std::string>("label"));
  std::string name = label.value_or(invoke.request().window_label);
  auto window = invoke.app_handle().get_window(name);
  if (!window) return make_error("window `" + name + "` not found");
  return *window;
}

namespace {

// The file `text` names when it lies within one of the program's own folders, by its text first
// and only then on disk, links resolved.
std::optional<std::filesystem::path> in_own_folders(const AppHandle& app, const std::string& text) {
  namespace fs = std::filesystem;
  const std::string& id = app.config().identifier;
  std::vector<fs::path> roots;
  if (auto d = paths::executable_dir()) roots.push_back(d.value());
  // With an empty identifier, d / id would be the per-user folder that other programs share, so
  // that root is left out.
  if (auto d = paths::local_data_dir(); d && !id.empty()) roots.push_back(d.value() / id);
  if (auto d = paths::cache_dir(); d && !id.empty()) roots.push_back(d.value() / id);
  for (const auto& root : roots) {
    auto path = image_path_by_text(text, {root});
    if (path && image_path_stays_under(*path, root)) return path;
  }
  return std::nullopt;
}

}  // namespace

Result<Image> image_from_file(const Invoke& invoke, const std::string& path) {
  constexpr std::uintmax_t kMaxImageFile = 32u << 20;
  std::error_code ec;
  // The text is taken as UTF-8, which a plain std::string would not be on Windows.
  if (!std::filesystem::path(std::u8string(path.begin(), path.end())).is_absolute())
    return make_error("image path must be absolute: " + path);
  // Elsewhere the answer is the missing file's, so a page cannot learn which files exist.
  auto file = in_own_folders(invoke.app_handle(), path);
  if (!file || !std::filesystem::is_regular_file(*file, ec)) return make_error("no image file at " + path);
  auto size = std::filesystem::file_size(*file, ec);
  if (ec) return make_error("could not read " + path + ": " + ec.message());
  // 32u << 20 is 33554432 bytes; a file of just that size still passes. The check comes before the
  // buffer is allocated.
  if (size > kMaxImageFile) return make_error("image file too large: " + path);
  std::ifstream in(*file, std::ios::binary);
  std::vector<std::uint8_t> bytes(size);
  // A file that shrank since file_size gives a short read, which fails here.
  if (!in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(size)))
    return make_error("could not read " + path);
  return decode_image(bytes);
}

Result<std::shared_ptr<ImageShare>> image_share(const Invoke& invoke, const Image& image, const ImageShare* replacing) {
  const auto& budget = invoke.app_handle().core()->images;
  auto taken = budget->take(invoke.page(), image.rgba.size(), replacing);
  switch (taken.bound) {
    case ResourceTable::Bound::Count:
      return make_error("the page holds " + std::to_string(budget->max_count()) +
                        " images already, the bound of images a page may hold; close one first");
    case ResourceTable::Bound::Bytes:
      return make_error("the page's images would hold more than " + std::to_string(budget->max_bytes() >> 20) +
                        " MiB of pixels, the bound of image bytes a page may hold; close one first");
    case ResourceTable::Bound::None: break;
  }
  return std::move(taken.share);
}

Result<Image> image_from_json(const Invoke& invoke, const json& value) {
  if (value.is_number_integer()) {
    auto rid = value.get<std::int64_t>();
    auto image = rid > 0 && rid <= UINT32_MAX
                     ? invoke.app_handle().core()->resources.get<Image>(static_cast<std::uint32_t>(rid))
                     : nullptr;
    if (!image) return make_error("resource id " + value.dump() + " is not an image");
    return *image;
  }
  if (value.is_string()) return image_from_file(invoke, value.get<std::string>());
  if (value.is_array()) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(value.size());
    for (const auto& b : value) {
      if (!b.is_number_integer() || b.get<std::int64_t>() < 0 || b.get<std::int64_t>() > 255)
        return make_error("image bytes must be numbers 0-255");
      bytes.push_back(static_cast<std::uint8_t>(b.get<std::int64_t>()));
    }
    return decode_image(bytes);
  }
  if (value.is_object() && value.contains("rgba")) {
    Image image;
    image.width = value.at("width").get<std::uint32_t>();
    image.height = value.at("height").get<std::uint32_t>();
    if (auto st = check_image_size(image.width, image.height); !st) return st.error();
    image.rgba = value.at("rgba").get<std::vector<std::uint8_t>>();
    if (image.width == 0 || image.height == 0 ||
        image.rgba.size() != std::size_t(image.width) * image.height * 4)
      return make_error("rgba must hold width * height * 4 bytes");
    return image;
  }
  return make_error("not an image: expected a resource id, a path, bytes or {rgba, width, height}");
}

}  // namespace commands
}  // namespace tarvex::shell
