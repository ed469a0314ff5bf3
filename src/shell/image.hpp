// RGBA images: the window icon, tray icons, and image resources of page script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "shell/result.hpp"

namespace tarvex::shell {

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, row by row, straight alpha
};

// Enough for any icon or tray image: a file of a few kilobytes must not decode to a gigabyte.
inline constexpr std::uint64_t kMaxImagePixels = 16u << 20;  // 64 MiB of RGBA
// What page script's images may hold at once, per page.
inline constexpr std::size_t kMaxPageImages = 256;
inline constexpr std::uint64_t kMaxPageImageBytes = 128u << 20;

// A size of at most kMaxImagePixels pixels, else an error naming the bound.
Status check_image_size(std::uint32_t width, std::uint32_t height);

// PNG or ICO bytes to RGBA (the largest ICO entry); the size is checked from the header, before
// any pixel is decoded.
Result<Image> decode_image(const std::vector<std::uint8_t>& bytes);

// The icon with a red dot ringed in white in its top right corner: the tray's form of "this
// program wants you". The pixels outside the dot are the icon's own.
Image with_attention_badge(const Image& icon);

}  // namespace tarvex::shell
