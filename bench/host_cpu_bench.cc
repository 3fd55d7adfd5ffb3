// Host CPU while a viewer watches: the host program (velarn-test-host --desktop: the real host session and
// desktop platform) streams the busy screen of the X display that DISPLAY names at its 3 frames a second
// through the relay double to a viewer session in this process. Counted: the host process, the capture tools
// it runs, and the X server (VELARN_BENCH_XSERVER_PID), as a share of one core and per frame. The relay double
// and the viewer run in this process and are not counted.
//
// With VELARN_BENCH_BASELINE naming a directory that holds an earlier build's velarn-test-host, velarn-capture
// and velarn-shrink, rounds of the earlier and the current build alternate and both are printed side by side.
// run_host_cpu_bench.sh starts the Xvfb at 1920x1080 and the busy picture.
//
//   host_cpu_bench [--rounds N] [--seconds S]
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/viewer/viewer_client.h"
#include "support/core_thread.h"
#include "support/figures.h"
#include "support/relay/relay_double.h"
#include "support/relay/relay_service.h"

// Runs the host program of each build in turn against one relay in this process and turns
// differences between cumulative CPU readings into rates per second. Main lists the builds and
// loops over the rounds. Each Measure starts a HostProcess, waits for its reader thread to pick up
// the device number and password, joins with a viewer, and reads the counters on both sides of a
// timed sleep. The Round values gather under the build's name and are reduced to medians for the
// table.
extern char** environ;

namespace Velarn::Bench {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One build's programs.
struct Build {
  // Serves as the key of the results, part of the state directory's name and the row label, so two
  // builds must not share one.
  std::string name;
  // Started with posix_spawn, which does not search PATH, so this has to be a path to the program.
  std::string host;
  std::string tools;
};

// velarn-test-host as a child process: its state lines read on a thread, ended by closing its input.
class HostProcess {
 public:
  HostProcess(const Build& build, const std::string& relay, const fs::path& state) {
    int in[2];
    int out[2];
    // Close-on-exec keeps the parent's ends out of the child. If the child held a copy of in[1],
    // closing input_ here would never show it the end of its input. The copies made by dup2 below
    // lose the flag and so survive the exec.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // File actions run in the order they were added, so this must follow the two dup2 calls, which
    // still need the pipe ends open.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::vector<std::string> words = {build.host, "--relay", relay, "--state", state.string(), "--desktop",
                                      "--tools", build.tools, "--accept", "--name", "CPU bench host"};
    std::vector<char*> argv;
    // argv points into the strings of words, which must stay unchanged until the spawn has
    // returned.
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    const int spawned = posix_spawn(&pid_, build.host.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The child's ends are closed here too. While this process held out[1], Read would never see
    // the end of the output.
    close(in[0]);
    close(out[1]);
    input_ = in[1];
    output_ = out[0];
    if (spawned != 0) throw std::runtime_error("the host program could not be started: " + build.host);
    reader_ = std::thread([this] { Read(); });
  }
  // The order matters: closing the input lets the host finish, waitpid reaps it, and its closed
  // output then ends Read. Only after the join is output_ closed, so the thread never reads from a
  // closed or reused descriptor.
  ~HostProcess() {
    close(input_);
    int status = 0;
    waitpid(pid_, &status, 0);
    reader_.join();
    close(output_);
  }
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  [[nodiscard]] std::string Pid() const { return std::to_string(pid_); }

  // The device number and password once registered; empty before.
  std::pair<std::string, std::string> Device() {
    std::lock_guard lock(mutex_);
    return {id_, secret_};
  }

 private:
  void Read() {
    // Holds what follows the last newline, since one read may end in the middle of a line or bring
    // several lines at once.
    std::string pending;
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(output_, buffer, sizeof buffer);
      // Zero is the end of the output and a negative result an error; both end the thread.
      if (n <= 0) return;
      pending.append(buffer, static_cast<std::size_t>(n));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        const std::string line = pending.substr(0, end);
        pending.erase(0, end + 1);
        boost::system::error_code error;
        const auto value = json::parse(line, error);
        if (error || !value.is_object()) continue;
        const auto& event = value.as_object();
        const auto* id = event.if_contains("id");
        const auto* secret = event.if_contains("secret");
        if (event.at("event") == "state" && id && id->is_string() && secret && secret->is_string()) {
          // Both values change under one lock, so Device cannot pair a new number with an old
          // password. A later state line replaces an earlier one.
          std::lock_guard lock(mutex_);
          id_ = std::string(id->as_string());
          secret_ = std::string(secret->as_string());
        }
      }
    }
  }

  pid_t pid_ = 0;
  int input_ = -1;
  int output_ = -1;
  std::mutex mutex_;
  std::string id_;
  std::string secret_;
  std::thread reader_;
};

struct Round {
  double host_ms_per_s = 0;
  double tools_ms_per_s = 0;
  double server_ms_per_s = 0;
  double frames_per_s = 0;
  // 1000 ms of CPU per second is one full core, so dividing by 10 gives percent: 20 + 15 + 15 = 50
  // ms per second is 5%.
  [[nodiscard]] double CoreShare() const { return (host_ms_per_s + tools_ms_per_s + server_ms_per_s) / 10; }
};

Round Measure(const Build& build, Testing::RelayDouble& relay, const fs::path& dir, std::chrono::seconds window) {
  // The directory stays until Main removes the whole tree, so later rounds of a build find what
  // earlier ones left in it.
  const fs::path state = dir / ("state-" + build.name);
  fs::create_directories(state);
  HostProcess host(build, relay.Address(), state);
  // The number is empty until the first state line arrives, and nine dashes would pass the length
  // test alone, so both are checked.
  if (!WaitUntil([&] { return host.Device().first.size() == 9 && host.Device().first != "---------"; }, 20s)) {
    throw std::runtime_error("the host did not register");
  }
  const auto [id, secret] = host.Device();
  CoreThread viewer_thread;
  Core::ViewerClient viewer(Core::Timings::Default(), {}, dir);
  // Atomic because the subscription increments it while this thread polls it.
  std::atomic<int> frames{0};
  auto counting = viewer.Frame.Subscribe([&](Core::ViewerClient&, std::span<const std::uint8_t>) { ++frames; });
  viewer_thread.Run(viewer.Connect(relay.Address(), JoinMessage(id, secret, false)));
  if (!WaitUntil([&] { return frames.load() > 0; }, 20s)) throw std::runtime_error("no frame: " + viewer.Status());
  std::this_thread::sleep_for(2s);  // past the session's start

  const auto server = ServerPid();
  const auto host_before = ProcessCpu::Of(host.Pid());
  const auto server_before = ProcessCpu::Of(server);
  const int frames_before = frames.load();
  const auto started = Clock::now();
  std::this_thread::sleep_for(window);
  const auto host_after = ProcessCpu::Of(host.Pid());
  const auto server_after = ProcessCpu::Of(server);
  // The time really elapsed, not the requested window, because a sleep may last longer than asked.
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  Round round;
  // CPU seconds become ms per second: 0.6 s used over 15 s gives 40.
  round.host_ms_per_s = 1000 * (host_after.self - host_before.self) / seconds;
  round.tools_ms_per_s = 1000 * (host_after.children - host_before.children) / seconds;
  round.server_ms_per_s = 1000 * (server_after.self - server_before.self) / seconds;
  round.frames_per_s = (frames.load() - frames_before) / seconds;
  // Counting stops before the viewer is disposed of, and the viewer goes while the host is still
  // running; host was declared first and is destroyed last.
  counting.Reset();
  viewer_thread.Run(viewer.DisposeAsync());
  return round;
}

std::vector<double> Of(const std::vector<Round>& rounds, double (*figure)(const Round&)) {
  std::vector<double> values;
  for (const auto& round : rounds) values.push_back(figure(round));
  return values;
}

int Main(int argc, char** argv) {
  int rounds = 3;
  int seconds = 15;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      // atoi gives 0 for text that is not a number, which max raises to one round, so every build
      // has a result to take medians of.
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::max(2, std::atoi(argv[++i]));
    } else {
      std::fputs("usage: host_cpu_bench [--rounds N] [--seconds S]\n", stderr);
      return 2;
    }
  }
  std::vector<Build> builds;
  if (const char* baseline = std::getenv("VELARN_BENCH_BASELINE")) {
    builds.push_back({"before", std::string(baseline) + "/velarn-test-host", baseline});
  }
  builds.push_back({"after", VELARN_BENCH_TEST_HOST, VELARN_BENCH_TOOLS_DIR});

  const fs::path dir = fs::temp_directory_path() / ("velarn-cpu-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  Testing::RelayDouble::Options relay_options;
  relay_options.record = false;
  Testing::RelayDouble relay(relay_options);
  Testing::RelayService service(relay);
  std::map<std::string, std::vector<Round>> results;
  for (int r = 0; r < rounds; ++r) {
    for (const auto& build : builds) results[build.name].push_back(Measure(build, relay, dir, std::chrono::seconds(seconds)));
  }
  relay.Shutdown();
  // With an error code remove_all does not throw for a failed removal, so the figures are still
  // printed.
  std::error_code ignored;
  fs::remove_all(dir, ignored);

  std::printf("host CPU at the frame loop's rate, %d rounds of %d s, medians (ms of CPU per second; %% of a core)\n",
              rounds, seconds);
  std::printf("  %-8s %8s %8s %8s %8s %10s %12s\n", "build", "fps", "host", "tools", "X server", "% of core",
              "ms per frame");
  for (const auto& build : builds) {
    const auto& r = results[build.name];
    // Each column's median is taken on its own, so host, tools and X server in a row need not add
    // up to the share.
    const double fps = Median(Of(r, [](const Round& x) { return x.frames_per_s; }));
    const double share = Median(Of(r, [](const Round& x) { return x.CoreShare(); }));
    // share * 10 is ms of CPU per second again, and dividing by fps gives the cost of a frame:
    // 4.5% at 3 fps is 45 / 3 = 15 ms. With no frames it prints 0 instead of dividing by zero.
    std::printf("  %-8s %8.2f %8.1f %8.1f %8.1f %9.2f%% %12.1f\n", build.name.c_str(), fps,
                Median(Of(r, [](const Round& x) { return x.host_ms_per_s; })),
                Median(Of(r, [](const Round& x) { return x.tools_ms_per_s; })),
                Median(Of(r, [](const Round& x) { return x.server_ms_per_s; })), share,
                fps > 0 ? share * 10 / fps : 0);
  }
  std::printf("  aim: at most 5%% of a core\n");
  return 0;
}

}  // namespace
}  // namespace Velarn::Bench

int main(int argc, char** argv) {
  // Writing to a pipe or socket whose other end has closed then fails with an error instead of
  // killing the process. The spawned host inherits the ignored signal.
  signal(SIGPIPE, SIG_IGN);
  try {
    return Velarn::Bench::Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "host_cpu_bench: %s\n", e.what());
    return 1;
  }
}
