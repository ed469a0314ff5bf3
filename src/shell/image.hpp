// RGBA images: the window icon, tray icons, and image resources of page script.
#pragma once

#include <cstdint>
#include <vector>

#include "shell/result.hpp"

namespace tarvex::shell {

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, row by row, straight alpha
};

// PNG or ICO bytes to RGBA (the largest ICO entry).
Result<Image> decode_image(const std::vector<std::uint8_t>& bytes);

// The icon with a red dot ringed in white in its top right corner: the tray's form of "this
// program wants you". The pixels outside the dot are the icon's own.
Image with_attention_badge(const Image& icon);

}  // namespace tarvex::shell
