// Whole-process cost of one frame of the main display, three ways, on the X display that DISPLAY
// names (run_capture_bench.sh starts an Xvfb at 1920x1080 with a busy picture):
//   Velarn    - DesktopPlatform::Capture: velarn-capture, then velarn-shrink, as child processes;
//   Magick    - ImageMagick's import -window root, then convert -resize 1600x1600> -quality 60;
//   Floor     - in-process MIT-SHM grab, scale and encode with the same libraries, nothing else.
// CPU per frame counts this process, its children and the X server (when VELARN_BENCH_XSERVER_PID
// names it). The ratios are printed after the runs.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "platform/desktop_platform.h"
#include "platform/jpeg.h"
#include "platform/x11/screen_grabber.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/Xutil.h>
// clang-format on

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Velarn::Core::DesktopPlatform;
using Velarn::Core::DesktopPlatformSettings;

// ---- CPU accounting

double Seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
}

double ServerCpuSeconds() {
  const char* pid = std::getenv("VELARN_BENCH_XSERVER_PID");
  if (!pid) return 0;
  std::ifstream stat(std::string("/proc/") + pid + "/stat");
  std::string line;
  std::getline(stat, line);
  // utime and stime are fields 14 and 15; the command name in parentheses may hold spaces.
  const auto close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

struct CpuSample {
  double self = 0, children = 0, server = 0;
  static CpuSample Now() {
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    return {Seconds(self.ru_utime) + Seconds(self.ru_stime),
            Seconds(children.ru_utime) + Seconds(children.ru_stime), ServerCpuSeconds()};
  }
};

void ReportCpu(benchmark::State& state, const CpuSample& before, const CpuSample& after,
               std::size_t bytes) {
  const double frames = static_cast<double>(state.iterations());
  state.counters["cpu_ms"] = 1000 *
                             ((after.self - before.self) + (after.children - before.children) +
                              (after.server - before.server)) /
                             frames;
  state.counters["server_cpu_ms"] = 1000 * (after.server - before.server) / frames;
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}

// ---- A busy picture on the screen: tiles of noise, gradients, stripes and flat colour, like a
// desktop with photos, text and widgets.

class BusyScreen {
 public:
  BusyScreen() {
    display_ = XOpenDisplay(nullptr);
    if (!display_) return;
    const int screen = DefaultScreen(display_);
    const int width = DisplayWidth(display_, screen);
    const int height = DisplayHeight(display_, screen);
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    window_ =
        XCreateWindow(display_, RootWindow(display_, screen), 0, 0, static_cast<unsigned>(width),
                      static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                      CWOverrideRedirect, &attributes);
    XMapRaised(display_, window_);
    XSync(display_, False);
    std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
    std::mt19937 random(42);
    constexpr int kTile = 32;
    for (int ty = 0; ty < height; ty += kTile) {
      for (int tx = 0; tx < width; tx += kTile) {
        const int kind = static_cast<int>(random() % 4);
        const std::uint32_t base = random() & 0xffffff;
        for (int y = ty; y < std::min(ty + kTile, height); ++y) {
          for (int x = tx; x < std::min(tx + kTile, width); ++x) {
            std::uint32_t p = base;
            if (kind == 0) p = random() & 0xffffff;
            if (kind == 1)
              p = ((x * 255 / width) << 16) | ((y * 255 / height) << 8) | (base & 0xff);
            if (kind == 2) p = ((x + y) % 6 < 3) ? 0x202020 : 0xf0f0f0;
            pixels[static_cast<std::size_t>(y) * width + x] = p;
          }
        }
      }
    }
    XImage* image =
        XCreateImage(display_, DefaultVisual(display_, screen), 24, ZPixmap, 0,
                     reinterpret_cast<char*>(pixels.data()), static_cast<unsigned>(width),
                     static_cast<unsigned>(height), 32, width * 4);
    GC gc = XCreateGC(display_, window_, 0, nullptr);
    XPutImage(display_, window_, gc, image, 0, 0, 0, 0, static_cast<unsigned>(width),
              static_cast<unsigned>(height));
    XFreeGC(display_, gc);
    image->data = nullptr;
    XDestroyImage(image);
    XSync(display_, False);
  }
  ~BusyScreen() {
    if (display_) XCloseDisplay(display_);
  }

 private:
  Display* display_ = nullptr;
  Window window_ = 0;
};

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

// ---- The three ways

void BM_Velarn(benchmark::State& state) {
  DesktopPlatformSettings settings = DesktopPlatformSettings::Default();
  settings.capture_tool = VELARN_BENCH_CAPTURE_TOOL;
  settings.convert_tool = VELARN_BENCH_SHRINK_TOOL;
  settings.temp_directory = ScratchRoot();
  DesktopPlatform platform(settings);
  boost::asio::io_context io;
  std::size_t bytes = 0;
  const auto before = CpuSample::Now();
  for (auto _ : state) {
    auto future = boost::asio::co_spawn(io, platform.Capture({}), boost::asio::use_future);
    io.run();
    io.restart();
    bytes = future.get()->size();
  }
  ReportCpu(state, before, CpuSample::Now(), bytes);
}

void BM_Magick(benchmark::State& state) {
  const fs::path raw = ScratchRoot() / "magick-raw.jpg";
  const fs::path out = ScratchRoot() / "magick-out.jpg";
  std::size_t bytes = 0;
  const auto before = CpuSample::Now();
  for (auto _ : state) {
    if (RunProgram({"/usr/bin/import", "-silent", "-window", "root", raw.string()}) != 0 ||
        RunProgram({"/usr/bin/convert", raw.string(), "-resize", "1600x1600>", "-quality", "60",
                    out.string()}) != 0) {
      state.SkipWithError("ImageMagick failed");
      break;
    }
    bytes = fs::file_size(out);
    fs::remove(raw);
    fs::remove(out);
  }
  ReportCpu(state, before, CpuSample::Now(), bytes);
}

void BM_Floor(benchmark::State& state) {
  auto grabber = Velarn::Platform::X11::ScreenGrabber::Open();
  if (!grabber) {
    state.SkipWithError("no display");
    return;
  }
  std::vector<std::uint8_t> scaled;
  std::size_t bytes = 0;
  const auto before = CpuSample::Now();
  for (auto _ : state) {
    const auto image = grabber->Grab();
    const Velarn::Platform::Size size{image.width, image.height};
    const auto target = Velarn::Platform::FitLongestSide(size, 1600);
    Velarn::Platform::ScaleBgrx(image.pixels, size, image.stride, target, scaled);
    bytes = Velarn::Platform::EncodeBgrx(scaled.data(), target, target.width * 4, 60).size();
  }
  ReportCpu(state, before, CpuSample::Now(), bytes);
}

BENCHMARK(BM_Velarn)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(60);
BENCHMARK(BM_Magick)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(100);

// Prints the comparison once every run is in.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      const auto cpu = run.counters.find("cpu_ms");
      results_[run.benchmark_name()] = {run.GetAdjustedRealTime(),
                                        cpu == run.counters.end() ? 0 : cpu->second.value};
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const auto find = [&](const char* prefix) -> std::pair<double, double> {
      for (const auto& [name, figures] : results_) {
        if (name.rfind(prefix, 0) == 0) return figures;
      }
      return {0, 0};
    };
    const auto ours = find("BM_Velarn");
    const auto magick = find("BM_Magick");
    const auto floor = find("BM_Floor");
    if (ours.first <= 0) return;
    std::printf("\nper frame        time ms   cpu ms\n");
    std::printf("velarn tools   %9.1f %8.1f\n", ours.first, ours.second);
    std::printf("imagemagick    %9.1f %8.1f\n", magick.first, magick.second);
    std::printf("floor          %9.1f %8.1f\n", floor.first, floor.second);
    if (magick.first > 0) {
      std::printf("imagemagick / velarn: %.1fx time, %.1fx cpu (aim: at least 10x)\n",
                  magick.first / ours.first, magick.second / ours.second);
    }
    if (floor.first > 0) {
      std::printf("velarn / floor:       %.1fx time, %.1fx cpu (aim: at most 3x)\n",
                  ours.first / floor.first, ours.second / floor.second);
    }
  }

 private:
  std::map<std::string, std::pair<double, double>> results_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  BusyScreen busy;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::error_code ignored;
  fs::remove_all(ScratchRoot(), ignored);
  return 0;
}
