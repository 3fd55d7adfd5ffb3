// Shrinking a JPEG as the image-conversion tool does: the size bound, the quality, colours kept,
// and input that is not a JPEG refused; a frame that is one already kept as it is; and the capture
// tool's encoder, which takes the picture band by band.
#include "platform/jpeg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>

#include "core/base/errors.h"
#include "platform/band_jpeg_writer.h"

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

TEST(ShrinkJpegTest, KeepsAFrameThatAlreadyHasTheSizeAndQuality) {
  const Bytes small = Quadrants({1600, 900});
  const Bytes frame = EncodeBgrx(small.data(), {1600, 900}, 1600 * 4, 60);
  EXPECT_TRUE(IsFrameAlready(frame, 1600, 60));
  EXPECT_EQ(ShrinkJpeg(frame, 1600, 60), frame);

  const Bytes large = Quadrants({1700, 900});
  Bytes truncated = frame;
  truncated.resize(truncated.size() - 2);
  Bytes junk(1000, ' ');
  junk[998] = 0xff;  // ends as a JPEG ends
  junk[999] = 0xd9;
  const std::pair<const char*, Bytes> not_yet[] = {
      {"another quality", EncodeBgrx(small.data(), {1600, 900}, 1600 * 4, 61)},
      {"too large", EncodeBgrx(large.data(), {1700, 900}, 1700 * 4, 60)},
      {"cut short", truncated},
      {"not a JPEG", junk},
  };
  for (const auto& [what, bytes] : not_yet) {
    EXPECT_FALSE(IsFrameAlready(bytes, 1600, 60)) << what;
  }
  // One that is not yet a frame is made into one.
  const Bytes shrunk = ShrinkJpeg(not_yet[1].second, 1600, 60);
  EXPECT_TRUE(IsFrameAlready(shrunk, 1600, 60));
  ExpectQuadrants(shrunk, {1600, 847});
}

// The header is read without a decoder, and the tables of each quality are worked out rather than
// asked of the encoder: they must be the encoder's own at every quality.
TEST(ShrinkJpegTest, KnowsTheEncodersTablesAtEveryQuality) {
  const Bytes pixels = Quadrants({64, 48});
  for (int quality = 1; quality <= 100; ++quality) {
    const Bytes frame = EncodeBgrx(pixels.data(), {64, 48}, 64 * 4, quality);
    EXPECT_TRUE(IsFrameAlready(frame, 64, quality)) << quality;
    const int other = quality == 100 ? 99 : quality + 1;
    EXPECT_FALSE(IsFrameAlready(frame, 64, other)) << quality << " read as " << other;
  }
}

TEST(ShrinkJpegTest, MakesAgainWhatBrowsersCouldReadDifferently) {
  const Bytes pixels = Quadrants({160, 90});
  const auto encode = [&](int subsampling, int flags) {
    auto handle = tjInitCompress();
    unsigned char* buffer = nullptr;
    unsigned long length = 0;
    EXPECT_EQ(tjCompress2(handle, pixels.data(), 160, 160 * 4, 90, TJPF_BGRX, &buffer, &length,
                          subsampling, 60, flags),
              0);
    Bytes bytes(buffer, buffer + length);
    tjFree(buffer);
    tjDestroy(handle);
    return bytes;
  };
  const Bytes frame = encode(TJSAMP_420, 0);
  ASSERT_TRUE(IsFrameAlready(frame, 1600, 60));
  // An Adobe marker in place of the JFIF one: its colour transform may say RGB.
  const std::size_t app0 = 4 + ((frame[4] << 8) | frame[5]);
  const std::uint8_t app14[] = {0xff, 0xee, 0x00, 0x0e, 'A', 'd', 'o', 'b', 'e', 0, 100, 0, 0, 0, 0, 0};
  Bytes adobe(frame.begin(), frame.begin() + 2);
  adobe.insert(adobe.end(), std::begin(app14), std::end(app14));
  adobe.insert(adobe.end(), frame.begin() + static_cast<std::ptrdiff_t>(app0), frame.end());
  EXPECT_FALSE(IsFrameAlready(adobe, 1600, 60));
  // Colours a decoder reads differently, or a scan that not every decoder shows as it arrives.
  const Bytes grey = encode(TJSAMP_GRAY, 0);
  EXPECT_FALSE(IsFrameAlready(grey, 1600, 60));
  const Bytes progressive = encode(TJSAMP_420, TJFLAG_PROGRESSIVE);
  EXPECT_FALSE(IsFrameAlready(progressive, 1600, 60));
  ExpectQuadrants(ShrinkJpeg(progressive, 1600, 60), {160, 90});

  // A header cut anywhere, or a length that runs past the end, is no frame (and is not read beyond).
  const std::size_t scan = [&] {
    for (std::size_t i = 2; i + 1 < frame.size(); ++i) {
      if (frame[i] == 0xff && frame[i + 1] == 0xda) return i;
    }
    return frame.size();
  }();
  for (std::size_t cut = 0; cut < scan; ++cut) {
    Bytes bytes(frame.begin(), frame.begin() + static_cast<std::ptrdiff_t>(cut));
    bytes.push_back(0xff);
    bytes.push_back(0xd9);
    EXPECT_FALSE(IsFrameAlready(bytes, 1600, 60)) << "cut at " << cut;
  }
  Bytes long_segment = frame;
  long_segment[4] = 0xff;  // the first segment claims more than the file holds
  EXPECT_FALSE(IsFrameAlready(long_segment, 1600, 60));
}

// The JPEG that a BandJpegWriter wrote into a memory file.
class BandJpegWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { fd_ = memfd_create("band-jpeg", MFD_CLOEXEC); }
  void TearDown() override { close(fd_); }

  Bytes Written() const {
    Bytes bytes(static_cast<std::size_t>(lseek(fd_, 0, SEEK_END)));
    EXPECT_EQ(pread(fd_, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    return bytes;
  }

  // Hands `source` to a writer in bands of `band` rows (0: the writer's own band height).
  Bytes Encode(const Bytes& pixels, Size source, Size target, int band) {
    EXPECT_EQ(ftruncate(fd_, 0), 0);
    EXPECT_EQ(lseek(fd_, 0, SEEK_SET), 0);
    BandJpegWriter writer(fd_, source, target, 90);
    const int rows = band ? band : writer.BandRows();
    for (int top = 0; top < source.height; top += rows) {
      writer.Write(pixels.data() + static_cast<std::size_t>(top) * source.width * 4,
                   source.width * 4, std::min(rows, source.height - top));
    }
    writer.Finish();
    return Written();
  }

  int fd_ = -1;
};

TEST_F(BandJpegWriterTest, ScalesAndEncodesWhateverTheBandHeight) {
  struct Case {
    Size source;
    Size target;
    int band;
  };
  const Case cases[] = {
      {{1920, 1080}, {1600, 900}, 0},   // the writer's bands: on the 6:5 row grid
      {{1920, 1080}, {1600, 900}, 7},   // bands off the grid
      {{2400, 1201}, {1600, 801}, 0},   // a ratio with no short period
      {{1280, 800}, {1280, 800}, 0},    // no scaling
      {{1280, 800}, {1280, 800}, 800},  // the whole picture as one band
      {{640, 4000}, {256, 1600}, 33},   // portrait, more than two rows to one
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.source.width) + "x" + std::to_string(c.source.height) + " band " +
                 std::to_string(c.band));
    ExpectQuadrants(Encode(Quadrants(c.source), c.source, c.target, c.band), c.target);
  }
}

// The writer scales in bands of its own height, so how the rows arrive does not change the picture.
TEST_F(BandJpegWriterTest, TheBandsRowsArriveInDoNotChangeThePicture) {
  const std::pair<Size, Size> sizes[] = {{{1920, 1080}, {1600, 900}}, {{1280, 801}, {1280, 801}}};
  for (const auto& [source, target] : sizes) {
    const Bytes pixels = Quadrants(source);
    const Bytes own = Encode(pixels, source, target, 0);
    for (const int band : {1, 7, 13, source.height}) {
      EXPECT_EQ(Encode(pixels, source, target, band), own) << source.height << " rows in bands of " << band;
    }
  }
}

TEST_F(BandJpegWriterTest, RefusesWrongSizesAndRowCounts) {
  EXPECT_THROW(BandJpegWriter(fd_, {100, 100}, {200, 100}, 60), Core::InvalidDataError);
  EXPECT_THROW(BandJpegWriter(fd_, {0, 100}, {0, 100}, 60), Core::InvalidDataError);

  const Size size{64, 64};
  const Bytes pixels = Quadrants(size);
  {
    BandJpegWriter writer(fd_, size, size, 60);
    writer.Write(pixels.data(), size.width * 4, 32);
    EXPECT_THROW(writer.Finish(), Core::InvalidDataError);  // half the rows
  }
  {
    BandJpegWriter writer(fd_, size, size, 60);
    writer.Write(pixels.data(), size.width * 4, 64);
    EXPECT_THROW(writer.Write(pixels.data(), size.width * 4, 1), Core::InvalidDataError);
  }
}

TEST_F(BandJpegWriterTest, ReportsAnOutputThatCannotBeWritten) {
  const int read_only = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(read_only, 0);
  const Size size{64, 64};
  const Bytes pixels = Quadrants(size);
  BandJpegWriter writer(read_only, size, size, 60);
  writer.Write(pixels.data(), size.width * 4, size.height);
  EXPECT_THROW(writer.Finish(), Core::IoError);
  close(read_only);
}

TEST(AlignedBandRowsTest, BandsFollowTheScalesRowGrid) {
  struct Case {
    int source, target, expected;
  };
  const Case cases[] = {
      {1080, 900, 48},   // 6:5
      {1440, 900, 48},   // 8:5
      {1600, 1000, 48},  // 8:5
      {1050, 840, 50},   // 5:4
      {2160, 900, 48},   // 12:5
      {1072, 960, 67},   // 67:60, a period longer than the preferred height
      {800, 800, 48},    // unscaled
      {1201, 801, 48},   // no short period: the preferred height
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AlignedBandRows(c.source, c.target, 48, 96), c.expected)
        << c.source << " to " << c.target;
  }
}

}  // namespace
}  // namespace Velarn::Platform
