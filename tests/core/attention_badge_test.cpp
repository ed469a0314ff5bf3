// The tray's attention icon: the icon's own pixels with a red dot ringed in white, top right.
#include <gtest/gtest.h>

#include <array>

#include "shell/image.hpp"

namespace {

using tarvex::shell::Image;
using tarvex::shell::with_attention_badge;

Image filled(std::uint32_t side, std::array<std::uint8_t, 4> rgba) {
  Image img{side, side, {}};
  for (std::uint32_t i = 0; i < side * side; ++i) img.rgba.insert(img.rgba.end(), rgba.begin(), rgba.end());
  return img;
}

std::array<std::uint8_t, 4> at(const Image& img, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = &img.rgba[(y * img.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

TEST(AttentionBadge, RedDotTopRightOverTheIconsOwnPixels) {
  struct Case { std::uint32_t side; std::array<std::uint8_t, 4> fill; };
  for (const Case& c : {Case{16, {20, 60, 200, 255}}, Case{22, {0, 0, 0, 0}}, Case{64, {20, 60, 200, 128}}}) {
    const Image icon = filled(c.side, c.fill);
    const Image marked = with_attention_badge(icon);
    ASSERT_EQ(marked.width, c.side);
    ASSERT_EQ(marked.height, c.side);
    ASSERT_EQ(marked.rgba.size(), icon.rgba.size());
    const std::uint32_t radius = static_cast<std::uint32_t>(c.side * 0.24);
    // The dot's middle: opaque red, whatever was under it.
    EXPECT_EQ(at(marked, c.side - radius - 1, radius), (std::array<std::uint8_t, 4>{224, 36, 36, 255})) << c.side;
    // Its edge, straight up from the middle's column at the top row's ring: white-ish and opaque.
    auto ring = at(marked, c.side - radius - 1, 0);
    EXPECT_GT(ring[1], 150) << c.side;
    // The left half and the bottom half are the icon's own.
    for (std::uint32_t y = 0; y < c.side; ++y) {
      for (std::uint32_t x = 0; x < c.side; ++x) {
        if (x < c.side / 2 || y >= c.side / 2 + 1) {
          EXPECT_EQ(at(marked, x, y), c.fill) << c.side << " " << x << "," << y;
        }
      }
    }
  }
}

TEST(AttentionBadge, AnImageThatDoesNotHoldTogetherStaysAsItIs) {
  const Image broken{4, 4, std::vector<std::uint8_t>(10, 7)};
  EXPECT_EQ(with_attention_badge(broken).rgba, broken.rgba);
  const Image empty{};
  EXPECT_TRUE(with_attention_badge(empty).rgba.empty());
}

}  // namespace
