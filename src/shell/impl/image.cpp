// PNG through libpng; ICO by its directory, whose entries hold a PNG or a BMP (DIB) image.
#include "shell/image.hpp"

#include <png.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

namespace tarvex::shell {
namespace {

// The cap on either side keeps the row and buffer sizes worked out below far inside 64 bits: 16384
// x 16384 x 4 bytes is 1 GiB. The tighter bound on the pixel count comes from check_image_size.
constexpr std::uint32_t kMaxSide = 16384;

// Fewer than 8 bytes answer false before libpng looks at the data, so an empty buffer or a tiny
// ICO entry is fine here.
bool is_png(const std::uint8_t* data, std::size_t size) {
  return size >= 8 && png_sig_cmp(const_cast<png_bytep>(data), 0, 8) == 0;
}

// Uses libpng's simplified API in two steps: the header is read first, so that both size checks
// run before any pixel memory is allocated. Once the header has been read, each early return has
// to free the state libpng holds in `png`.
Result<Image> decode_png(const std::uint8_t* data, std::size_t size) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data, size))
    return make_error(std::string("invalid PNG image: ") + png.message);
  if (png.width == 0 || png.height == 0 || png.width > kMaxSide || png.height > kMaxSide) {
    png_image_free(&png);
    return make_error("invalid PNG image: unsupported size");
  }
  if (auto st = check_image_size(png.width, png.height); !st) {
    png_image_free(&png);
    return st.error();
  }
  // The format must be set before PNG_IMAGE_SIZE, which derives the byte count from it. It also
  // makes libpng convert grey, palette and 16-bit images to 8-bit RGBA, so callers see one layout.
  png.format = PNG_FORMAT_RGBA;
  Image image;
  image.width = png.width;
  image.height = png.height;
  image.rgba.resize(PNG_IMAGE_SIZE(png));
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
    std::string why = png.message;
    png_image_free(&png);
    return make_error("invalid PNG image: " + why);
  }
  return image;
}

std::uint32_t le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}

// A BITMAPINFOHEADER image as an ICO entry stores it: twice the height (colour, then the
// 1-bit AND mask), bottom-up rows padded to 4 bytes.
Result<Image> decode_dib(const std::uint8_t* data, std::size_t size) {
  if (size < 40) return make_error("invalid ICO image: truncated bitmap header");
  std::uint32_t header = le32(data);
  auto width = static_cast<std::int32_t>(le32(data + 4));
  auto height2 = static_cast<std::int32_t>(le32(data + 8));
  std::uint32_t bpp = le16(data + 14);
  std::uint32_t compression = le32(data + 16);
  std::uint32_t colors_used = le32(data + 32);
  // Longer headers than the 40-byte one are accepted; the fields read here sit at the same
  // offsets, and `header` tells where the palette starts.
  if (header < 40 || header > size) return make_error("invalid ICO image: bad bitmap header");
  // The stored height counts colour rows and mask rows together, so a 32-pixel icon says 64 and an
  // odd value is refused. Negative heights, which mark top-down bitmaps, are refused too.
  if (width <= 0 || height2 <= 0 || height2 % 2 != 0 || std::uint32_t(width) > kMaxSide ||
      std::uint32_t(height2 / 2) > kMaxSide)
    return make_error("invalid ICO image: unsupported bitmap size");
  if (auto st = check_image_size(std::uint32_t(width), std::uint32_t(height2 / 2)); !st) return st.error();
  if (compression != 0) return make_error("invalid ICO image: compressed bitmaps are not supported");
  if (bpp != 1 && bpp != 4 && bpp != 8 && bpp != 24 && bpp != 32)
    return make_error("invalid ICO image: unsupported bit depth " + std::to_string(bpp));
  auto w = std::uint32_t(width), h = std::uint32_t(height2 / 2);
  std::size_t palette_size = 0;
  // Zero colours used means a full table, 16 entries at 4 bits per pixel. Each entry takes 4
  // bytes: blue, green, red and an unused one.
  if (bpp <= 8) palette_size = colors_used ? colors_used : (1u << bpp);
  if (palette_size > 256) return make_error("invalid ICO image: bad palette");
  std::size_t offset = header;
  const std::uint8_t* palette = data + offset;
  offset += palette_size * 4;
  // Rows are rounded up to whole 32-bit words. At 22 pixels and 24 bits, 528 bits become 17 words,
  // so 68 bytes rather than 66; the mask row takes 4 bytes.
  std::size_t stride = ((std::size_t(w) * bpp + 31) / 32) * 4;
  std::size_t mask_stride = ((std::size_t(w) + 31) / 32) * 4;
  // The palette lies before the pixels, so this one check covers reads from both.
  if (offset + stride * h > size) return make_error("invalid ICO image: truncated pixels");
  const std::uint8_t* pixels = data + offset;
  // A mask that doesn't fit in the entry is ignored rather than refused; alpha then stays as the
  // pixel loop set it.
  const std::uint8_t* mask = offset + stride * h + mask_stride * h <= size ? pixels + stride * h : nullptr;

  Image image;
  image.width = w;
  image.height = h;
  image.rgba.resize(std::size_t(w) * h * 4);
  // Some 32-bit icons leave the fourth byte zero throughout. One nonzero alpha is enough to trust
  // the channel; otherwise the mask decides.
  bool any_alpha = false;
  for (std::uint32_t y = 0; y < h; ++y) {
    const std::uint8_t* row = pixels + (h - 1 - y) * stride;
    std::uint8_t* out = image.rgba.data() + std::size_t(y) * w * 4;
    for (std::uint32_t x = 0; x < w; ++x, out += 4) {
      std::uint8_t b = 0, g = 0, r = 0, a = 255;
      if (bpp == 32) {
        b = row[x * 4];
        g = row[x * 4 + 1];
        r = row[x * 4 + 2];
        a = row[x * 4 + 3];
        any_alpha = any_alpha || a != 0;
      } else if (bpp == 24) {
        b = row[x * 3];
        g = row[x * 3 + 1];
        r = row[x * 3 + 2];
      } else {
        std::uint32_t bit = x * bpp;
        // Pixels are packed from the high bits down. At 4 bits, x = 2 starts at bit 8 and takes
        // the high half of byte 1 (shift 4); x = 3 takes its low half (shift 0).
        std::uint32_t index = (row[bit / 8] >> (8 - bpp - bit % 8)) & ((1u << bpp) - 1);
        // A palette may be shorter than the bit depth allows, so an index can point past its end.
        if (index >= palette_size) return make_error("invalid ICO image: palette index out of range");
        b = palette[index * 4];
        g = palette[index * 4 + 1];
        r = palette[index * 4 + 2];
      }
      out[0] = r;
      out[1] = g;
      out[2] = b;
      out[3] = a;
    }
  }
  // Without an alpha channel of its own, the AND mask says which pixels are transparent.
  if (bpp != 32 || !any_alpha) {
    for (std::uint32_t y = 0; y < h && mask; ++y) {
      const std::uint8_t* row = mask + (h - 1 - y) * mask_stride;
      for (std::uint32_t x = 0; x < w; ++x) {
        bool transparent = (row[x / 8] >> (7 - x % 8)) & 1;
        image.rgba[(std::size_t(y) * w + x) * 4 + 3] = transparent ? 0 : 255;
      }
    }
  }
  return image;
}

// Needs at least the 6 header bytes, which decode_image has checked. Picks one directory entry and
// decodes only that one; if it fails, no smaller entry is tried.
Result<Image> decode_ico(const std::vector<std::uint8_t>& bytes) {
  const std::uint8_t* d = bytes.data();
  std::uint32_t count = le16(d + 4);
  if (count == 0) return make_error("invalid ICO image: no entries");
  if (6 + std::size_t(count) * 16 > bytes.size()) return make_error("invalid ICO image: truncated directory");
  // The largest entry; the directory's 0 stands for 256.
  std::size_t best = 0;
  std::uint64_t best_area = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint8_t* e = d + 6 + i * 16;
    std::uint64_t w = e[0] ? e[0] : 256, h = e[1] ? e[1] : 256;
    // The strict comparison keeps the first of equally large entries; bit depth plays no part.
    if (w * h > best_area) {
      best_area = w * h;
      best = i;
    }
  }
  const std::uint8_t* e = d + 6 + best * 16;
  std::uint32_t length = le32(e + 8), offset = le32(e + 12);
  // Summed in 64 bits, since two 32-bit fields from the file could wrap round and pass the check.
  if (std::uint64_t(offset) + length > bytes.size() || length == 0)
    return make_error("invalid ICO image: entry outside the file");
  const std::uint8_t* data = d + offset;
  if (is_png(data, length)) return decode_png(data, length);
  return decode_dib(data, length);
}

}  // namespace

// Multiplies in 64 bits so that large sides can't wrap below the bound. The message turns pixels
// into MiB at 4 bytes each: 1048576 pixels would read as 4 MiB.
Status check_image_size(std::uint32_t width, std::uint32_t height) {
  if (std::uint64_t(width) * height <= kMaxImagePixels) return ok_status();
  return make_error("the image is " + std::to_string(width) + " x " + std::to_string(height) +
                    " pixels, more than the bound of " + std::to_string(kMaxImagePixels) + " pixels (" +
                    std::to_string(kMaxImagePixels * 4 >> 20) + " MiB of RGBA)");
}

Result<Image> decode_image(const std::vector<std::uint8_t>& bytes) {
  if (is_png(bytes.data(), bytes.size())) return decode_png(bytes.data(), bytes.size());
  // An ICO file starts with a zero word and then type 1; other types, such as cursors with type 2,
  // are refused.
  if (bytes.size() >= 6 && le16(bytes.data()) == 0 && le16(bytes.data() + 2) == 1) return decode_ico(bytes);
  return make_error("unsupported image format: expected PNG or ICO");
}

// Draws a red dot with a white ring into the top right corner of a copy. An empty icon, or one
// whose buffer doesn't match its sides, comes back unchanged, because the pixel indexing below
// relies on that match.
Image with_attention_badge(const Image& icon) {
  Image out = icon;
  if (icon.width == 0 || icon.height == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) return out;
  const double side = std::min(icon.width, icon.height);
  // At 16 pixels the radius is 3.84 and the ring 1 wide; the lower bounds keep both visible on
  // smaller icons.
  const double radius = std::max(2.0, side * 0.24);
  const double ring = std::max(1.0, side / 16.0);
  // The dot touches the top and right edges.
  const double cx = icon.width - radius, cy = radius;
  // Four by four samples per pixel smooth the edge at 16 and 22 pixels.
  for (std::uint32_t y = 0; y < icon.height && y < 2 * radius + 2; ++y) {
    for (std::uint32_t x = 0; x < icon.width; ++x) {
      int in_dot = 0, in_ring = 0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          double dx = x + (sx + 0.5) / 4 - cx, dy = y + (sy + 0.5) / 4 - cy;
          double d = std::sqrt(dx * dx + dy * dy);
          if (d <= radius - ring) ++in_dot;
          else if (d <= radius) ++in_ring;
        }
      }
      // Besides leaving uncovered pixels alone, this keeps the divisions by the sample count and
      // by `out_a` from dividing by zero.
      if (in_dot + in_ring == 0) continue;
      std::uint8_t* p = &out.rgba[(std::size_t{y} * icon.width + x) * 4];
      // Source over: the badge's colour by its coverage over what the icon has there.
      const double a = (in_dot + in_ring) / 16.0;
      const double red = in_dot / double(in_dot + in_ring);
      const double colour[3] = {224.0 * red + 255.0 * (1 - red), 36.0 * red + 255.0 * (1 - red),
                                36.0 * red + 255.0 * (1 - red)};
      const double under_a = p[3] / 255.0;
      const double out_a = a + under_a * (1 - a);
      for (int c = 0; c < 3; ++c) {
        // Stored colours aren't premultiplied, so each is weighted by its alpha and the sum
        // divided by the resulting alpha. With 8 dot samples over a transparent pixel, red stays
        // 224 and alpha becomes 128.
        double v = (colour[c] * a + p[c] * under_a * (1 - a)) / out_a;
        p[c] = static_cast<std::uint8_t>(std::lround(std::clamp(v, 0.0, 255.0)));
      }
      p[3] = static_cast<std::uint8_t>(std::lround(out_a * 255.0));
    }
  }
  return out;
}

}  // namespace tarvex::shell
