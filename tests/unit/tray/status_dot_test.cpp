#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "tray/tray.hpp"

namespace kronvik {
namespace {

constexpr Rgb GREY{148, 163, 184};
constexpr Rgb GREEN{46, 125, 50};
constexpr Rgb AMBER{180, 83, 9};

// An icon with varied colours and alphas, some pixels fully transparent, so that every
// term of the blend shows in the result.
shell::RgbaImage patterned(std::uint32_t w, std::uint32_t h) {
  shell::RgbaImage image{w, h, {}};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      image.pixels.push_back(static_cast<std::uint8_t>((x * 37 + y * 11) & 255));
      image.pixels.push_back(static_cast<std::uint8_t>((x * 5 + y * 53 + 17) & 255));
      image.pixels.push_back(static_cast<std::uint8_t>((x * y * 3 + 101) & 255));
      image.pixels.push_back(
          (x + y) % 5 == 0 ? 0 : static_cast<std::uint8_t>((x * 29 + y * 13 + 7) & 255));
    }
  }
  return image;
}

shell::RgbaImage transparent(std::uint32_t w, std::uint32_t h) {
  return shell::RgbaImage{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 4, 0)};
}

std::uint64_t fnv1a(const std::vector<std::uint8_t>& bytes) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (auto b : bytes) {
    hash ^= b;
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

using Pixel = std::array<int, 4>;
Pixel at(const shell::RgbaImage& image, std::uint32_t x, std::uint32_t y) {
  const auto* p = image.pixels.data() + (std::size_t{y} * image.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}

// Checksums of the patterned icon with each dot. They were produced by an independent
// step-by-step single-precision evaluation of the dot's formulas and agree with this
// implementation; any change to the arithmetic's order or precision shows here.
TEST(StatusDot, GoldenImages) {
  struct Case {
    std::uint32_t w, h;
    Rgb colour;
    std::uint64_t checksum;
  };
  const Case cases[] = {
      {16, 16, GREY, 0x1a097a55b3ecf0cfULL},
      {16, 16, GREEN, 0xbd64df39852f8ac5ULL},
      {16, 16, AMBER, 0x2602a880ded533aaULL},
      {32, 32, GREY, 0x5d26a96e56c326dbULL},
      {32, 32, GREEN, 0x5083a6cfc502e509ULL},
      {32, 32, AMBER, 0x9681cce07cc614d6ULL},
      {48, 48, GREY, 0x9ffd713c9137c8dfULL},
      {48, 48, GREEN, 0x804e7bf774b89023ULL},
      {48, 48, AMBER, 0x64054cad71c6f5bfULL},
      // Not square: the smaller side sets the radius, the dot sits at the bottom right.
      {40, 24, GREY, 0x1b82d5fe1c96fc4bULL},
      {40, 24, GREEN, 0xf419080c5893ca73ULL},
      {40, 24, AMBER, 0x9912bbca4c2a65c7ULL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " colour " << int(c.colour.red));
    const shell::RgbaImage base = patterned(c.w, c.h);
    const shell::RgbaImage drawn = draw_status_dot(base, c.colour);
    EXPECT_EQ(fnv1a(drawn.pixels), c.checksum);
    EXPECT_EQ(drawn.width, c.w);
    EXPECT_EQ(drawn.height, c.h);
    EXPECT_EQ(base, patterned(c.w, c.h)) << "the input is not changed";
  }
}

// Worked by hand from the formulas: 32 px gives r 9.6, ring 2, inner radius 7.6, centre
// (21.9, 21.9); 16 px r 4.8, ring 1, centre 10.7; 48 px r 14.4, ring 3, centre 33.1.
// Over a transparent icon a pixel becomes coverage × paint in every channel.
TEST(StatusDot, HandComputedPixelsOverATransparentIcon) {
  struct Case {
    std::uint32_t size, x, y;
    Rgb colour;
    Pixel expected;
  };
  const Case cases[] = {
      {32, 11, 22, GREEN, {0, 0, 0, 0}},          // d 10.9: outside, untouched
      {32, 12, 22, GREEN, {50, 50, 50, 50}},      // d 9.9005, coverage 0.1995, white
      {32, 13, 22, GREEN, {255, 255, 255, 255}},  // full coverage, in the ring
      {32, 14, 22, GREEN, {255, 255, 255, 255}},  // d 7.9 ≥ 7.6: still ring
      {32, 15, 22, GREEN, {46, 125, 50, 255}},    // d 6.9: colour, opaque
      {32, 29, 22, GREEN, {46, 125, 50, 255}},
      {32, 30, 22, GREEN, {255, 255, 255, 255}},
      {32, 31, 22, GREEN, {254, 254, 254, 254}},  // coverage 0.9995, truncated
      {16, 10, 10, AMBER, {180, 83, 9, 255}},
      {16, 15, 10, AMBER, {240, 240, 240, 240}},  // d 4.3566, coverage 0.9434
      {16, 6, 10, AMBER, {139, 139, 139, 139}},   // d 4.7518, coverage 0.5482
      {48, 33, 33, GREY, {148, 163, 184, 255}},
      {48, 47, 33, GREY, {254, 254, 254, 254}},
      {48, 19, 33, GREY, {203, 203, 203, 203}},  // d 14.1004, coverage 0.7996
      {48, 20, 33, GREY, {255, 255, 255, 255}},
      {48, 0, 0, GREY, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " px at " << c.x << "," << c.y);
    EXPECT_EQ(at(draw_status_dot(transparent(c.size, c.size), c.colour), c.x, c.y), c.expected);
  }
}

TEST(StatusDot, DotColourPerStatus) {
  EXPECT_EQ(status_dot_colour(TrayStatus::logged_out), GREY);
  EXPECT_EQ(status_dot_colour(TrayStatus::clocked_in), GREEN);
  EXPECT_EQ(status_dot_colour(TrayStatus::on_break), AMBER);
  const shell::RgbaImage base = patterned(32, 32);
  for (TrayStatus plain :
       {TrayStatus::unknown, TrayStatus::clocked_out, TrayStatus::clock_in_blocked}) {
    EXPECT_EQ(status_dot_colour(plain), std::nullopt);
    EXPECT_EQ(tray_icon_for_status(base, plain), base);
  }
  EXPECT_EQ(tray_icon_for_status(base, TrayStatus::on_break), draw_status_dot(base, AMBER));
}

TEST(StatusDot, DegenerateImagesComeBackUnchanged) {
  const shell::RgbaImage cases[] = {
      shell::RgbaImage{0, 0, {}}, shell::RgbaImage{0, 5, {}},
      shell::RgbaImage{4, 4, std::vector<std::uint8_t>(10, 7)},  // buffer does not match the size
  };
  for (const auto& image : cases) EXPECT_EQ(draw_status_dot(image, GREEN), image);
  // A single pixel is within reach of the dot and gets painted.
  EXPECT_NE(draw_status_dot(transparent(1, 1), GREEN), transparent(1, 1));
}

}  // namespace
}  // namespace kronvik
