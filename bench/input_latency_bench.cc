// Input latency as a user feels it: from a viewer sending a pointer move to the X event that the move causes
// on the host's desktop, through the relay double on loopback, the real host session, the desktop platform
// and XTest, on the X display that DISPLAY names (run_input_latency_bench.sh starts an Xvfb at 1920x1080).
// The host streams frames meanwhile, as in a real session, so moves also meet captures running.
//
// Each move is timed in stages: the viewer's send to the platform's Input (viewer, relay, the host's receive
// loop and its JSON), the platform's work (display bounds, the XTest move, the round trip that confirms it),
// and the send to the event reaching a window on the display. Figures: median, 90th and 99th percentile.
//
//   input_latency_bench [--moves N] [--tools DIR] [--samples FILE]
//   input_latency_bench --report NAME=FILE...
// --tools names the capture tools' directory (by default this build's); --samples appends each move's figures to FILE; --report prints the figures of several such files side by
// side (run_input_latency_bench.sh uses both to run an earlier build beside this one, in alternating rounds).
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "core/host/agent_client.h"
#include "core/viewer/viewer_client.h"
#include "platform/desktop_platform.h"
#include "support/busy_screen.h"
#include "support/core_thread.h"
#include "support/figures.h"
#include "support/relay/relay_double.h"
#include "support/relay/relay_service.h"

namespace Velarn::Bench {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The desktop platform, with the times at which each Input began and ended.
class TimedPlatform final : public Core::IRemotePlatform {
 public:
  explicit TimedPlatform(Core::DesktopPlatformSettings settings) : desktop_(std::move(settings)) {}

  [[nodiscard]] bool CanHost() const override { return desktop_.CanHost(); }
  [[nodiscard]] bool CanControl() const override { return desktop_.CanControl(); }
  [[nodiscard]] std::string Description() const override { return desktop_.Description(); }
  Core::Task<void> Prepare(bool control, Core::CancellationToken token) override {
    return desktop_.Prepare(control, token);
  }
  Core::Task<std::optional<Core::Frame>> Capture(Core::CancellationToken token) override {
    return desktop_.Capture(token);
  }
  Core::Task<void> Input(Core::Message message, Core::CancellationToken token) override {
    const auto began = Clock::now();
    co_await desktop_.Input(std::move(message), token);
    const auto ended = Clock::now();
    std::lock_guard lock(mutex_);
    began_ = began;
    ended_ = ended;
    ++inputs_;
  }
  Core::Task<void> Stop() override { return desktop_.Stop(); }

  // The times of the `count`th input, once it has ended.
  bool Times(int count, Clock::time_point& began, Clock::time_point& ended) {
    std::lock_guard lock(mutex_);
    if (inputs_ < count) return false;
    began = began_;
    ended = ended_;
    return true;
  }

 private:
  Core::DesktopPlatform desktop_;
  std::mutex mutex_;
  Clock::time_point began_;
  Clock::time_point ended_;
  int inputs_ = 0;
};

// Watches the pointer moves that reach the busy picture's window, on a thread of its own.
class MotionWatch {
 public:
  explicit MotionWatch(const BusyScreen& screen) : display_(screen.Get()), thread_([this] { Run(); }) {}
  ~MotionWatch() {
    stop_ = true;
    thread_.join();
  }
  MotionWatch(const MotionWatch&) = delete;
  MotionWatch& operator=(const MotionWatch&) = delete;

  // When the pointer arrived at (x, y) after `since`; false when it did not within `limit`.
  bool WaitFor(int x, int y, Clock::time_point since, Clock::duration limit, Clock::time_point& at) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      if (last_.x != x || last_.y != y || last_.at < since) return false;
      at = last_.at;
      return true;
    });
  }

 private:
  struct Motion {
    int x = -1;
    int y = -1;
    Clock::time_point at;
  };

  void Run() {
    while (!stop_) {
      pollfd fd{ConnectionNumber(display_), POLLIN, 0};
      poll(&fd, 1, 50);
      while (XPending(display_)) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type != MotionNotify) continue;
        const auto at = Clock::now();
        {
          std::lock_guard lock(mutex_);
          last_ = {event.xmotion.x_root, event.xmotion.y_root, at};
        }
        changed_.notify_all();
      }
    }
  }

  Display* display_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable changed_;
  Motion last_;
  std::thread thread_;
};

struct Stages {
  std::vector<double> to_platform, platform, total;

  void Add(double a, double b, double c) {
    to_platform.push_back(a);
    platform.push_back(b);
    total.push_back(c);
  }
  void Save(const std::string& file) const {
    std::ofstream out(file, std::ios::app);
    for (std::size_t i = 0; i < total.size(); ++i) out << to_platform[i] << ' ' << platform[i] << ' ' << total[i] << '\n';
  }
  static Stages Load(const std::string& file) {
    Stages stages;
    std::ifstream in(file);
    for (double a = 0, b = 0, c = 0; in >> a >> b >> c;) stages.Add(a, b, c);
    return stages;
  }
};

// Prints the stages of each named set of figures side by side.
int Report(const std::vector<std::pair<std::string, Stages>>& sets) {
  std::printf("input latency, pointer moves while frames stream (ms; median / p90 / p99)\n");
  std::printf("  %-44s", "stage");
  for (const auto& [name, stages] : sets) std::printf(" %26s", (name + " (" + std::to_string(stages.total.size()) + ")").c_str());
  std::printf("\n");
  const std::pair<const char*, std::vector<double> Stages::*> rows[] = {
      {"viewer send -> platform Input (relay, host)", &Stages::to_platform},
      {"platform Input (bounds, XTest move, sync)", &Stages::platform},
      {"viewer send -> X event at a window (total)", &Stages::total},
  };
  for (const auto& [what, member] : rows) {
    std::printf("  %-44s", what);
    for (const auto& [name, stages] : sets) {
      const auto& values = stages.*member;
      std::printf("     %6.3f / %6.3f / %6.3f", Median(values), Percentile(values, 0.9), Percentile(values, 0.99));
    }
    std::printf("\n");
  }
  std::printf("  aim: total median under 1 ms\n");
  return 0;
}

int Main(int argc, char** argv) {
  int moves = 400;
  std::string samples;
  std::string tools = VELARN_BENCH_TOOLS_DIR;
  std::vector<std::pair<std::string, Stages>> report;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--moves") == 0 && i + 1 < argc) {
      moves = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--tools") == 0 && i + 1 < argc) {
      tools = argv[++i];
    } else if (std::strcmp(argv[i], "--samples") == 0 && i + 1 < argc) {
      samples = argv[++i];
    } else if (std::strcmp(argv[i], "--report") == 0) {
      for (++i; i < argc; ++i) {
        const std::string set = argv[i];
        const auto equals = set.find('=');
        if (equals == std::string::npos) return 2;
        report.emplace_back(set.substr(0, equals), Stages::Load(set.substr(equals + 1)));
      }
      return Report(report);
    } else {
      std::fputs("usage: input_latency_bench [--moves N] [--tools DIR] [--samples FILE] | --report NAME=FILE...\n", stderr);
      return 2;
    }
  }
  const BusyScreen screen(PointerMotionMask);
  if (!screen.Shown()) {
    std::fputs("input_latency_bench: no display\n", stderr);
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / ("velarn-input-bench-" + std::to_string(getpid()));
  fs::create_directories(dir / "devices");

  Testing::RelayDouble::Options relay_options;
  relay_options.record = false;
  Testing::RelayDouble relay(relay_options);
  Testing::RelayService service(relay);

  auto settings = Core::DesktopPlatformSettings::Default();
  settings.capture_tool = tools + "/velarn-capture";
  settings.convert_tool = tools + "/velarn-shrink";
  TimedPlatform platform(settings);
  Stages stages;
  {
    CoreThread host_thread;
    CoreThread viewer_thread;
    Core::AgentClient agent(platform, (dir / "devices").string());
    Core::ViewerClient viewer(Core::Timings::Default(), {}, dir);
    const auto registered = [&] {
      const auto s = agent.Snapshot();
      return s.DeviceId && s.DeviceId->size() == 9 && s.DeviceId != "---------" && s.Secret;
    };
    host_thread.Run(agent.Connect(relay.Address(), "Latency bench"));
    if (!WaitUntil(registered, 20s)) throw std::runtime_error("the host did not register");
    const auto host = agent.Snapshot();
    viewer_thread.Run(viewer.Connect(relay.Address(), JoinMessage(*host.DeviceId, *host.Secret, true)));
    if (!WaitUntil([&] { return agent.Snapshot().Requester.has_value(); }, 20s)) {
      throw std::runtime_error("the join request did not reach the host");
    }
    const auto request = agent.Snapshot();
    host_thread.Run(agent.Decide(true, request.RequestId.value_or(""), request.RequestedControl));
    if (!WaitUntil([&] { return viewer.Active() && viewer.ReceivedFrame(); }, 20s)) {
      throw std::runtime_error("the session did not start: " + viewer.Status());
    }

    MotionWatch watch(screen);
    std::mt19937 random(11);
    std::uniform_real_distribution<double> place(0.05, 0.95);
    std::uniform_int_distribution<int> pause_ms(5, 60);
    const int warm_up = 20;
    for (int i = 0; i < warm_up + moves; ++i) {
      Core::Message move;
      move.Kind = std::string(Core::Shared::kKindInput);
      move.Action = std::string(Core::Shared::kActionMove);
      move.X = place(random);
      move.Y = place(random);
      const int x = static_cast<int>(std::lround(move.X * (screen.Width() - 1)));
      const int y = static_cast<int>(std::lround(move.Y * (screen.Height() - 1)));
      const auto sent = Clock::now();
      viewer_thread.Run(viewer.Input(move));
      Clock::time_point arrived;
      if (!watch.WaitFor(x, y, sent, 5s, arrived)) throw std::runtime_error("a move did not reach the display");
      Clock::time_point began;
      Clock::time_point ended;
      if (!WaitUntil([&] { return platform.Times(i + 1, began, ended); }, 5s)) {
        throw std::runtime_error("the platform did not finish a move");
      }
      if (i >= warm_up) stages.Add(Ms(began - sent), Ms(ended - began), Ms(arrived - sent));
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    }
    viewer_thread.Run(viewer.DisposeAsync());
    host_thread.Run(agent.DisposeAsync());
  }
  relay.Shutdown();
  std::error_code ignored;
  fs::remove_all(dir, ignored);

  if (!samples.empty()) {
    stages.Save(samples);
    return 0;
  }
  return Report({{"this build", stages}});
}

}  // namespace
}  // namespace Velarn::Bench

int main(int argc, char** argv) {
  try {
    return Velarn::Bench::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "input_latency_bench: %s\n", e.what());
    return 1;
  }
}
