/*
 * Decodes PNG and ICO bytes into tightly packed RGBA. decode_image picks the format by the leading
 * bytes; decode_ico then chooses one directory entry and passes its data to decode_png or
 * decode_ico_bmp. Failures come back as errors, never as a partial image.
 */
#include "shell/image.hpp"

#include <png.h>

#include <cstring>

namespace tarvex::shell {
namespace {

Result<Image> decode_png(const std::uint8_t* data, std::size_t size) {
  png_image img;
  std::memset(&img, 0, sizeof img);
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, data, size)) {
    return make_error(std::string("invalid PNG: ") + img.message);
  }
  // The format must be set before PNG_IMAGE_SIZE, which computes the buffer size from it.
  img.format = PNG_FORMAT_RGBA;
  Image out{img.width, img.height, std::vector<std::uint8_t>(PNG_IMAGE_SIZE(img))};
  // A row stride of 0 means rows without padding, as Image expects.
  if (!png_image_finish_read(&img, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string msg = img.message;
    png_image_free(&img);
    return make_error("invalid PNG: " + msg);
  }
  return out;
}

// The top byte is widened to unsigned first, because shifting an int of 128 or more by 24 would
// overflow it.
std::uint32_t le32(const std::uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24; }
std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }

// A 32-bit BMP entry of an ICO (bottom-up BGRA, doubled height for the mask).
Result<Image> decode_ico_bmp(const std::uint8_t* p, std::size_t size) {
  if (size < 40) return make_error("invalid ICO entry");
  std::uint32_t header = le32(p);
  auto w = static_cast<std::int32_t>(le32(p + 4));
  auto h2 = static_cast<std::int32_t>(le32(p + 8));
  std::uint16_t bpp = le16(p + 14);
  // The stored height counts image and mask, so a 32x32 icon says 64 and the limit is 2048 for
  // 1024 rows.
  if (bpp != 32 || w <= 0 || h2 <= 0 || w > 1024 || h2 > 2048) return make_error("unsupported ICO entry (only 32-bit images)");
  std::uint32_t width = static_cast<std::uint32_t>(w), height = static_cast<std::uint32_t>(h2) / 2;
  std::size_t need = header + static_cast<std::size_t>(width) * height * 4;
  if (size < need) return make_error("truncated ICO entry");
  Image out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (std::uint32_t y = 0; y < height; ++y) {
    // Output row 0 is the last stored row: with height 32, y = 0 reads row 31.
    const std::uint8_t* row = p + header + static_cast<std::size_t>(height - 1 - y) * width * 4;
    for (std::uint32_t x = 0; x < width; ++x) {
      auto* q = &out.rgba[(static_cast<std::size_t>(y) * width + x) * 4];
      q[0] = row[x * 4 + 2];
      q[1] = row[x * 4 + 1];
      q[2] = row[x * 4 + 0];
      q[3] = row[x * 4 + 3];
    }
  }
  return out;
}

Result<Image> decode_ico(const std::vector<std::uint8_t>& b) {
  if (b.size() < 6) return make_error("truncated ICO");
  std::uint16_t count = le16(&b[4]);
  // A 6-byte header, then 16 bytes per entry: three entries need 54 bytes.
  if (count == 0 || b.size() < 6 + static_cast<std::size_t>(count) * 16) return make_error("truncated ICO");
  std::size_t best = 0;
  std::uint32_t best_area = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint8_t* e = &b[6 + i * 16];
    // A size byte of 0 stands for 256, which does not fit in a byte.
    std::uint32_t w = e[0] ? e[0] : 256, h = e[1] ? e[1] : 256;
    // Of entries with equal area the first one wins.
    if (w * h > best_area) {
      best_area = w * h;
      best = i;
    }
  }
  const std::uint8_t* e = &b[6 + best * 16];
  std::uint32_t len = le32(e + 8), off = le32(e + 12);
  // Subtracting avoids overflow in off + len. With 1000 bytes, offset 900 and length 200, only 100
  // remain and the entry is refused.
  if (off > b.size() || len > b.size() - off) return make_error("truncated ICO");
  const std::uint8_t* data = b.data() + off;
  if (len >= 8 && std::memcmp(data, "\x89PNG\r\n\x1a\n", 8) == 0) return decode_png(data, len);
  return decode_ico_bmp(data, len);
}

}  // namespace

Result<Image> decode_image(const std::vector<std::uint8_t>& bytes) {
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), "\x89PNG\r\n\x1a\n", 8) == 0) {
    return decode_png(bytes.data(), bytes.size());
  }
  if (bytes.size() >= 4 && bytes[0] == 0 && bytes[1] == 0 && bytes[2] == 1 && bytes[3] == 0) return decode_ico(bytes);
  return make_error("unsupported image format (PNG and ICO are supported)");
}

}  // namespace tarvex::shell
