// Shrinking a JPEG as the image-conversion tool does: the size bound, the quality, colours kept,
// and input that is not a JPEG refused.
#include "platform/jpeg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "core/errors.h"

namespace Velarn::Platform {
namespace {

// Four flat quadrants: red, green, blue, white (BGRX bytes).
Bytes Quadrants(Size size) {
  Bytes pixels(static_cast<std::size_t>(size.width) * size.height * 4);
  for (int y = 0; y < size.height; ++y) {
    for (int x = 0; x < size.width; ++x) {
      std::uint8_t* p = pixels.data() + (static_cast<std::size_t>(y) * size.width + x) * 4;
      const int quadrant = (y >= size.height / 2 ? 2 : 0) + (x >= size.width / 2 ? 1 : 0);
      static constexpr std::uint8_t kColours[4][3] = {
          {0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {255, 255, 255}};
      p[0] = kColours[quadrant][0];
      p[1] = kColours[quadrant][1];
      p[2] = kColours[quadrant][2];
      p[3] = 0xff;
    }
  }
  return pixels;
}

void ExpectQuadrants(const Bytes& jpeg, Size expected) {
  Size size;
  const Bytes pixels = DecodeToBgrx(jpeg, size);
  ASSERT_EQ(size, expected);
  static constexpr int kBgr[4][3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}, {255, 255, 255}};
  const int xs[2] = {size.width / 4, size.width * 3 / 4};
  const int ys[2] = {size.height / 4, size.height * 3 / 4};
  for (int q = 0; q < 4; ++q) {
    const std::uint8_t* p =
        pixels.data() + (static_cast<std::size_t>(ys[q / 2]) * size.width + xs[q % 2]) * 4;
    for (int c = 0; c < 3; ++c)
      EXPECT_NEAR(p[c], kBgr[q][c], 12) << "quadrant " << q << " channel " << c;
  }
}

TEST(ShrinkJpegTest, BoundsTheLongerSideAndKeepsTheColours) {
  const std::pair<Size, Size> cases[] = {
      {{2400, 1200}, {1600, 800}},  // decoder scaling covers part of the way, libyuv the rest
      {{3200, 1600}, {1600, 800}},  // exactly one decoder scale step
      {{1000, 3000}, {533, 1600}},  // portrait
      {{1280, 800}, {1280, 800}},   // already small: re-encoded, not enlarged
  };
  for (const auto& [from, to] : cases) {
    const Bytes source = Quadrants(from);
    for (const int quality : {85, 100}) {  // 4:2:0 input either way; 100 is the least compressed
      const Bytes raw = EncodeBgrx(source.data(), from, from.width * 4, quality);
      SCOPED_TRACE(std::to_string(from.width) + " q" + std::to_string(quality));
      ExpectQuadrants(ShrinkJpeg(raw, 1600, 60), to);
    }
  }
}

TEST(Yuv420Test, PictureBuiltBandByBandKeepsItsColoursScaledOrNot) {
  const Size size{1920, 1081};  // an odd height: the last band has one row
  const Bytes source = Quadrants(size);
  Yuv420 picture(size);
  for (int top = 0; top < size.height; top += 64) {
    picture.SetRows(source.data() + static_cast<std::size_t>(top) * size.width * 4, size.width * 4,
                    top, std::min(64, size.height - top));
  }
  ExpectQuadrants(picture.Encode(90), size);
  ExpectQuadrants(picture.Scaled({1600, 901}).Encode(90), {1600, 901});
}

TEST(ShrinkJpegTest, LowerQualityMakesASmallerFile) {
  const Size size{1920, 1080};
  Bytes noise(static_cast<std::size_t>(size.width) * size.height * 4);
  std::srand(7);
  for (auto& byte : noise) byte = static_cast<std::uint8_t>(std::rand());
  const Bytes raw = EncodeBgrx(noise.data(), size, size.width * 4, 95);
  const Bytes at_60 = ShrinkJpeg(raw, 4000, 60);
  const Bytes at_90 = ShrinkJpeg(raw, 4000, 90);
  EXPECT_EQ(JpegSize(at_60), size);
  EXPECT_LT(at_60.size(), at_90.size());
}

TEST(ShrinkJpegTest, RefusesWhatIsNotAJpeg) {
  const std::vector<Bytes> cases = {{}, {'R', 'A', 'W'}, Bytes(1000, 0xff)};
  for (const auto& bytes : cases) EXPECT_THROW(ShrinkJpeg(bytes, 1600, 60), Core::InvalidDataError);
}

}  // namespace
}  // namespace Velarn::Platform
