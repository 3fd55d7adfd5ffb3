// Whole-process cost of one frame of the main display, on the X display that DISPLAY names
// (run_capture_bench.sh starts an Xvfb at 1920x1080; this program shows a busy picture on it):
//   velarn      - DesktopPlatform::Capture: velarn-capture, then velarn-shrink, as child processes;
//   before      - the same with an earlier build's tools (VELARN_BENCH_BASELINE names their directory),
//                 alternating frame by frame with velarn, so both meet the same load;
//   re-encoding - this build's tools with a capture at a higher quality, which the converter must re-encode;
//   imagemagick - ImageMagick's import -window root, then convert -resize 1600x1600> -quality 60;
//   floor       - in-process MIT-SHM grab, scale and encode with the same libraries, nothing else.
// Time per frame is the median; CPU per frame is the mean over the frames, counting this process, its
// children and the X server (VELARN_BENCH_XSERVER_PID). The ratios are printed after the runs, then the
// stages of a frame: the tools run alone, a start of the capture tool that does nothing, the capture
// tool's work in this process (connection, grab and encoding apart), and what the platform adds.
//
//   capture_bench [--frames N]
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/desktop_platform.h"
#include "platform/jpeg.h"
#include "platform/x11/screen_grabber.h"
#include "platform/x11/screen_jpeg.h"
#include "support/busy_screen.h"
#include "support/figures.h"

extern char** environ;

namespace Velarn::Bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Core::DesktopPlatform;
using Core::DesktopPlatformSettings;

double Seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

// CPU seconds of this process, of its children waited for, and of the X server.
double CpuNow() {
  rusage self{};
  rusage children{};
  getrusage(RUSAGE_SELF, &self);
  getrusage(RUSAGE_CHILDREN, &children);
  return Seconds(self.ru_utime) + Seconds(self.ru_stime) + Seconds(children.ru_utime) +
         Seconds(children.ru_stime) + ProcessCpu::Of(ServerPid()).self;
}

fs::path ScratchRoot() {
  static const fs::path root = [] {
    std::string pattern = (fs::temp_directory_path() / "velarn-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    return fs::path(pattern);
  }();
  return root;
}

int RunProgram(std::vector<std::string> words) {
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// One way of making a frame: makes one and returns its size in bytes.
using Way = std::function<std::size_t()>;

// Figures of one way over its frames.
struct Figures {
  std::vector<double> ms;
  double cpu_seconds = 0;
  std::size_t bytes = 0;
  void Add(const Way& way) {
    const double cpu = CpuNow();
    const auto started = Clock::now();
    bytes = way();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - started).count());
    cpu_seconds += CpuNow() - cpu;
  }
  [[nodiscard]] double CpuMs() const { return ms.empty() ? 0 : 1000 * cpu_seconds / static_cast<double>(ms.size()); }
};

// The desktop platform's Capture with the tools of `tools` (a directory), the capture tool given `words`.
Way PlatformWay(const std::string& tools, std::vector<std::string> words) {
  DesktopPlatformSettings settings = DesktopPlatformSettings::Default();
  settings.capture_tool = tools + "/velarn-capture";
  settings.convert_tool = tools + "/velarn-shrink";
  settings.temp_directory = ScratchRoot();
  settings.capture_words = std::move(words);
  auto platform = std::make_shared<DesktopPlatform>(settings);
  auto io = std::make_shared<boost::asio::io_context>();
  return [platform, io]() -> std::size_t {
    auto future = boost::asio::co_spawn(*io, platform->Capture({}), boost::asio::use_future);
    io->run();
    io->restart();
    return future.get()->size();
  };
}

std::size_t Magick() {
  const fs::path raw = ScratchRoot() / "magick-raw.jpg";
  const fs::path out = ScratchRoot() / "magick-out.jpg";
  if (RunProgram({"/usr/bin/import", "-silent", "-window", "root", raw.string()}) != 0 ||
      RunProgram({"/usr/bin/convert", raw.string(), "-resize", "1600x1600>", "-quality", "60", out.string()}) != 0) {
    throw std::runtime_error("ImageMagick failed");
  }
  const auto bytes = static_cast<std::size_t>(fs::file_size(out));
  fs::remove(raw);
  fs::remove(out);
  return bytes;
}

Way FloorWay() {
  std::shared_ptr<Platform::X11::ScreenGrabber> grabber = Platform::X11::ScreenGrabber::Open();
  if (!grabber) throw std::runtime_error("no display");
  auto scaled = std::make_shared<std::vector<std::uint8_t>>();
  return [grabber, scaled]() -> std::size_t {
    const auto image = grabber->Grab();
    const Platform::Size size{image.width, image.height};
    const auto target = Platform::FitLongestSide(size, 1600);
    Platform::ScaleBgrx(image.pixels, size, image.stride, target, *scaled);
    return Platform::EncodeBgrx(scaled->data(), target, target.width * 4, 60).size();
  };
}

// A way that runs a program with `words` and checks its exit code.
Way ProgramWay(std::vector<std::string> words, int expected, std::string output = {}) {
  return [words, expected, output]() -> std::size_t {
    if (RunProgram(words) != expected) throw std::runtime_error("the program failed: " + words[0]);
    if (output.empty()) return 0;
    const auto bytes = static_cast<std::size_t>(fs::file_size(output));
    fs::remove(output);
    return bytes;
  };
}

// The capture tool's work without its process, on a connection made for each frame as the tool does.
Way InProcessWay(bool connect_only, bool grab_only) {
  return [=]() -> std::size_t {
    auto grabber = Platform::X11::ScreenGrabber::Open();
    if (!grabber) throw std::runtime_error("no display");
    if (connect_only) return static_cast<std::size_t>(grabber->MainDisplayBounds().Width);
    if (grab_only) {
      std::size_t rows = 0;
      grabber->GrabInBands(grabber->MainDisplayBounds(), 12,
                           [&](const Platform::X11::ScreenGrabber::Image& band, int, int, int) {
                             rows += static_cast<std::size_t>(band.height);
                           });
      return rows;
    }
    const int fd = memfd_create("frame", MFD_CLOEXEC);
    Platform::X11::WriteScreenJpeg(*grabber, fd, 1600, 60);
    const auto bytes = static_cast<std::size_t>(lseek(fd, 0, SEEK_END));
    close(fd);
    return bytes;
  };
}

void PrintRow(const char* name, const Figures& f) {
  if (f.ms.empty()) return;
  std::printf("  %-12s %10.2f %10.2f %10.2f %12zu %6zu\n", name, Median(f.ms), Percentile(f.ms, 0.9), f.CpuMs(),
              f.bytes, f.ms.size());
}

int Main(int argc, char** argv) {
  int frames = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--frames") == 0 && i + 1 < argc) {
      frames = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fputs("usage: capture_bench [--frames N]\n", stderr);
      return 2;
    }
  }
  const BusyScreen busy;
  if (!busy.Shown()) throw std::runtime_error("no display");
  const char* baseline = std::getenv("VELARN_BENCH_BASELINE");
  const auto frame_words = DesktopPlatformSettings::Default().capture_words;

  // Every way and stage takes its turn in each round, so all of them meet the same load; what a stage
  // needs first is made before its clock starts. ImageMagick, slow, runs in every fourth round.
  const std::string tools = VELARN_BENCH_TOOLS_DIR;
  const fs::path raw = ScratchRoot() / "stage-raw.jpg";
  const fs::path shrunk = ScratchRoot() / "stage-shrunk.jpeg";
  const std::vector<std::string> capture = {tools + "/velarn-capture", "--longest", "1600", "--quality", "60",
                                            raw.string()};
  struct Row {
    const char* what;
    Way timed;
    Way before = {};
    int every = 1;
    Figures figures = {};
  };
  std::vector<Row> ways;
  if (baseline) ways.push_back({"before", PlatformWay(baseline, frame_words)});
  ways.push_back({"velarn", PlatformWay(tools, frame_words)});
  ways.push_back({"re-encoding", PlatformWay(tools, {"--longest", "1600", "--quality", "80"})});
  ways.push_back({"imagemagick", Magick, {}, 4});
  ways.push_back({"floor", FloorWay()});
  std::vector<Row> stages = {
      {"capture tool, started with no work", ProgramWay({tools + "/velarn-capture"}, 2)},
      {"capture tool", ProgramWay(capture, 0, raw.string())},
      {"converter, the frame already made",
       ProgramWay({tools + "/velarn-shrink", "--set", "format", "jpeg", "--set", "quality", "60", "--longest",
                   "1600", raw.string(), "--out", shrunk.string()},
                  0, shrunk.string()),
       ProgramWay(capture, 0)},
      {"in process: connection, main display", InProcessWay(true, false)},
      {"in process: connection, grab of the bands", InProcessWay(false, true)},
      {"in process: the capture tool's work", InProcessWay(false, false)},
  };
  // A first frame each, so no way pays for the first start of a program.
  for (auto& way : ways) {
    if (way.every == 1) way.timed();
  }
  for (int i = 0; i < frames; ++i) {
    for (auto* rows : {&ways, &stages}) {
      for (auto& row : *rows) {
        if (i % row.every != 0) continue;
        if (row.before) row.before();
        row.figures.Add(row.timed);
        fs::remove(raw);
      }
    }
  }
  const auto figures = [&](const char* what) -> const Figures& {
    for (const auto& row : ways) {
      if (std::strcmp(row.what, what) == 0) return row.figures;
    }
    static const Figures none;
    return none;
  };

  std::printf("per frame, 1920x1080 busy screen, all ways interleaved (time: median and 90th percentile;\n"
              "cpu: mean, with the X server)\n");
  std::printf("  %-12s %10s %10s %10s %12s %6s\n", "way", "ms", "p90 ms", "cpu ms", "frame bytes", "frames");
  for (const auto& way : ways) PrintRow(way.what, way.figures);
  const Figures& velarn = figures("velarn");
  const Figures& before = figures("before");
  const Figures& magick = figures("imagemagick");
  const Figures& floor = figures("floor");
  const double ours_ms = Median(velarn.ms);
  const double floor_ms = Median(floor.ms);
  std::printf("imagemagick / velarn: %.1fx time, %.1fx cpu (aim: at least 10x)\n", Median(magick.ms) / ours_ms,
              magick.CpuMs() / velarn.CpuMs());
  std::printf("velarn / floor:       %.2fx time, %.2fx cpu (aim: at most 2x)\n", ours_ms / floor_ms,
              velarn.CpuMs() / floor.CpuMs());
  if (!before.ms.empty()) {
    std::printf("before / floor:       %.2fx time, %.2fx cpu\n", Median(before.ms) / floor_ms,
                before.CpuMs() / floor.CpuMs());
    std::printf("before / velarn:      %.2fx time, %.2fx cpu\n", Median(before.ms) / ours_ms,
                before.CpuMs() / velarn.CpuMs());
  }
  std::printf("\nstages of a frame of this build (ms: median, and mean cpu with the X server)\n");
  double tools_ms = 0;
  for (std::size_t k = 0; k < stages.size(); ++k) {
    std::printf("  %-44s %8.2f %8.2f\n", stages[k].what, Median(stages[k].figures.ms), stages[k].figures.CpuMs());
    if (k == 1 || k == 2) tools_ms += Median(stages[k].figures.ms);
  }
  std::printf("  %-44s %8.2f\n", "the platform's own part (velarn - both tools)", ours_ms - tools_ms);
  // Two programs start and end for every frame whatever they do; against the room the aim leaves above
  // the floor, this shows how much of it those starts take before any work.
  std::printf("two starts with no work: %.2f ms of the %.2f ms the aim leaves above the floor\n",
              2 * Median(stages[0].figures.ms), floor_ms);
  std::error_code ignored;
  fs::remove_all(ScratchRoot(), ignored);
  return 0;
}

}  // namespace
}  // namespace Velarn::Bench

int main(int argc, char** argv) {
  try {
    return Velarn::Bench::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "capture_bench: %s\n", e.what());
    return 1;
  }
}
