// The screen grabber and the capture tool on X servers set up in each way that changes how pixels
// travel: memory shared through a file descriptor (a local socket), System V shared memory (a TCP
// connection, which cannot carry descriptors), no shared memory at all, and a 16-bit screen whose
// pixels need converting. Each test starts its own Xvfb.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/jpeg.h"
#include "platform/x11/screen_grabber.h"
#include "tests/platform/private_xvfb.h"
// The X client last: it brings Xlib's macros.
#include "tests/platform/x_client.h"

namespace Velarn::Platform::X11 {
namespace {

namespace fs = std::filesystem;
using Testing::TestWindow;

struct Server {
  const char* what;
  std::vector<std::string> options;
  bool tcp;
};

void PrintTo(const Server& server, std::ostream* out) { *out << server.what; }

// The colour at the middle of each quadrant of BGRX pixels, as 0xRRGGBB, within `slack`.
void ExpectQuadrants(const std::uint8_t* pixels, int width, int height, int stride, int slack) {
  for (int q = 0; q < 4; ++q) {
    const int x = (q % 2 == 0 ? 1 : 3) * width / 4;
    const int y = (q / 2 == 0 ? 1 : 3) * height / 4;
    const std::uint8_t* p = pixels + static_cast<std::ptrdiff_t>(y) * stride + x * 4;
    const unsigned long colour = TestWindow::kQuadrantPixels[q];
    EXPECT_NEAR(p[2], (colour >> 16) & 0xff, slack) << "red of quadrant " << q;
    EXPECT_NEAR(p[1], (colour >> 8) & 0xff, slack) << "green of quadrant " << q;
    EXPECT_NEAR(p[0], colour & 0xff, slack) << "blue of quadrant " << q;
  }
}

int RunProgram(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ScreenGrabberTest : public ::testing::TestWithParam<Server> {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "velarn-grabber-test-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    scratch_ = pattern;
    xvfb_ = std::make_unique<Testing::PrivateXvfb>(GetParam().options);
    const std::string display = (GetParam().tcp ? "127.0.0.1:" : ":") + xvfb_->Number();
    setenv("DISPLAY", display.c_str(), 1);
    setenv("XAUTHORITY", "/dev/null", 1);
  }
  void TearDown() override { fs::remove_all(scratch_); }

  fs::path scratch_;
  std::unique_ptr<Testing::PrivateXvfb> xvfb_;
};

TEST_P(ScreenGrabberTest, HandsOverTheScreenWholeOrInBandsAndTheToolEncodesIt) {
  TestWindow window;
  window.PaintQuadrants();
  auto grabber = ScreenGrabber::Open();
  ASSERT_TRUE(grabber);
  const Rect bounds = grabber->MainDisplayBounds();
  EXPECT_EQ(bounds, (Rect{0, 0, 1000, 600}));

  const auto whole = grabber->Grab();
  ASSERT_EQ(whole.width, 1000);
  ASSERT_EQ(whole.height, 600);
  ExpectQuadrants(whole.pixels, whole.width, whole.height, whole.stride, 0);
  const std::vector<std::uint8_t> kept(whole.pixels, whole.pixels + static_cast<std::size_t>(whole.stride) * 600);

  // Bands of an odd height, two of them asked at a time, make the same picture.
  int next = 0;
  grabber->GrabInBands(bounds, 7, [&](const ScreenGrabber::Image& rows, int top, int width, int height) {
    EXPECT_EQ(top, next);
    EXPECT_EQ(width, 1000);
    EXPECT_EQ(height, 600);
    EXPECT_EQ(rows.height, std::min(7, 600 - top));
    for (int r = 0; r < rows.height; ++r) {
      EXPECT_EQ(std::memcmp(rows.pixels + static_cast<std::ptrdiff_t>(r) * rows.stride,
                            kept.data() + static_cast<std::ptrdiff_t>(top + r) * whole.stride, 4000),
                0)
          << "row " << top + r;
    }
    next += rows.height;
  });
  EXPECT_EQ(next, 600);

  const fs::path frame = scratch_ / "frame.jpg";
  ASSERT_EQ(RunProgram({VELARN_TEST_CAPTURE_TOOL, "--longest", "800", "--quality", "90", frame.string()}), 0);
  std::ifstream in(frame, std::ios::binary);
  const Bytes jpeg{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  Size size;
  const Bytes pixels = DecodeToBgrx(jpeg, size);
  ASSERT_EQ(size, (Size{800, 480}));
  ExpectQuadrants(pixels.data(), size.width, size.height, size.width * 4, 12);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, ScreenGrabberTest,
    ::testing::Values(
        Server{"SharedByDescriptor", {"-screen", "0", "1000x600x24", "-nolisten", "tcp"}, false},
        Server{"SharedSystemV", {"-screen", "0", "1000x600x24", "-listen", "tcp"}, true},
        Server{"NotShared", {"-screen", "0", "1000x600x24", "-nolisten", "tcp", "-extension", "MIT-SHM"}, false},
        Server{"SixteenBitPixels", {"-screen", "0", "1000x600x16", "-nolisten", "tcp"}, false}),
    [](const ::testing::TestParamInfo<Server>& param) { return std::string(param.param.what); });

}  // namespace
}  // namespace Velarn::Platform::X11
