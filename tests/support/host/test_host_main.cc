// A host for tests and benchmarks written in other languages (the browser tests, the frame latency): a real
// AgentClient with a scripted platform, or with the real desktop platform of the X display in DISPLAY,
// hosting through a relay. It reports what happens as JSON lines on standard output and takes commands as
// lines on standard input; it ends when its input ends.
//
//   velarn-test-host --relay ADDRESS --state DIR (--frame JPEG | --desktop [--tools DIR]) [--name NAME]
//                    [--accept] [--receive DIR]
//
// --frame serves that one JPEG as every frame; --desktop captures the screen and applies input with the
// desktop platform, running the capture tools of --tools (by default those of this build);
// --accept answers every join request with accept (otherwise the test sends "accept" or "deny", which answer
// the request of the latest state line, as an owner answers the request shown);
// --receive names the directory that "accept-file" saves an offered file in.
//
// Events: {"event":"state",...} at each visible change of the session, {"event":"prepare","control":b},
// {"event":"input",...} for each input the platform applied (with the message's members), {"event":"stop"},
// {"event":"files",...} at each change of the file transfer, {"event":"failed","command":..,"text":..};
// with --desktop also {"event":"capture","start":us,"end":us,"bytes":n} for each capture, its start and end
// in microseconds of the system clock (the clock a browser's performance.timeOrigin counts from).
// Commands: accept, deny, end, offer PATH, accept-file, cancel-file.
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/json.hpp>

#include "core/host/agent_client.h"
#include "core/host/remote_platform.h"
#include "core/transfer/file_transfer.h"
#include "platform/desktop_platform.h"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using Velarn::Core::AgentClient;
using Velarn::Core::CancellationToken;
using Velarn::Core::FileTransfer;
using Velarn::Core::Frame;
using Velarn::Core::Message;
using Velarn::Core::OptionalText;
using Velarn::Core::Task;

std::mutex output_mutex;

void Emit(const json::object& event) {
  std::lock_guard lock(output_mutex);
  std::cout << json::serialize(event) << std::endl;
}

json::value Text(const OptionalText& text) { return text ? json::value(*text) : json::value(nullptr); }

std::int64_t Microseconds() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reports every call, so a test sees what reached the desktop: serves one fixed frame, or passes each call on
// to the real desktop platform.
class ScriptedPlatform final : public Velarn::Core::IRemotePlatform {
 public:
  explicit ScriptedPlatform(Frame frame) : frame_(std::move(frame)) {}
  explicit ScriptedPlatform(std::unique_ptr<Velarn::Core::IRemotePlatform> desktop) : desktop_(std::move(desktop)) {}

  [[nodiscard]] bool CanHost() const override { return true; }
  [[nodiscard]] bool CanControl() const override { return true; }
  [[nodiscard]] std::string Description() const override {
    return desktop_ ? desktop_->Description() : "Scripted test desktop";
  }

  Task<void> Prepare(bool control, CancellationToken token) override {
    Emit({{"event", "prepare"}, {"control", control}});
    if (desktop_) co_await desktop_->Prepare(control, token);
  }
  Task<std::optional<Frame>> Capture(CancellationToken token) override {
    if (!desktop_) co_return frame_;
    const auto start = Microseconds();
    auto frame = co_await desktop_->Capture(token);
    const auto end = Microseconds();
    const auto bytes = static_cast<std::int64_t>(frame ? frame->size() : 0);
    Emit({{"event", "capture"}, {"start", start}, {"end", end}, {"bytes", bytes}});
    co_return frame;
  }
  Task<void> Input(Message message, CancellationToken token) override {
    if (desktop_) co_await desktop_->Input(message, token);
    Emit({{"event", "input"},
          {"action", Text(message.Action)},
          {"x", message.X},
          {"y", message.Y},
          {"endX", message.EndX},
          {"endY", message.EndY},
          {"delta", message.Delta},
          {"key", Text(message.Key)},
          {"text", Text(message.Text)}});
    co_return;
  }
  Task<void> Stop() override {
    if (desktop_) co_await desktop_->Stop();
    Emit({{"event", "stop"}});
  }

 private:
  const Frame frame_;
  const std::unique_ptr<Velarn::Core::IRemotePlatform> desktop_;
};

struct Settings {
  std::string relay;
  std::string state;
  std::string frame;
  bool desktop = false;
  std::string tools = VELARN_TEST_TOOLS_DIR;
  std::string name = "Test host";
  bool accept = false;
  std::optional<std::string> receive;
};

std::optional<Settings> ReadSettings(int argc, char** argv) {
  Settings settings;
  for (int i = 1; i < argc; ++i) {
    const std::string_view argument(argv[i]);
    const bool has_value = i + 1 < argc;
    if (argument == "--accept") {
      settings.accept = true;
    } else if (argument == "--relay" && has_value) {
      settings.relay = argv[++i];
    } else if (argument == "--state" && has_value) {
      settings.state = argv[++i];
    } else if (argument == "--frame" && has_value) {
      settings.frame = argv[++i];
    } else if (argument == "--desktop") {
      settings.desktop = true;
    } else if (argument == "--tools" && has_value) {
      settings.tools = argv[++i];
    } else if (argument == "--name" && has_value) {
      settings.name = argv[++i];
    } else if (argument == "--receive" && has_value) {
      settings.receive = argv[++i];
    } else {
      return std::nullopt;
    }
  }
  if (settings.relay.empty() || settings.state.empty() || settings.frame.empty() == !settings.desktop) {
    return std::nullopt;
  }
  return settings;
}

class TestHost {
 public:
  TestHost(asio::io_context& io, Settings settings, ScriptedPlatform& platform)
      : io_(io), settings_(std::move(settings)), agent_(platform, settings_.state) {}

  void Start() {
    changed_ = agent_.Changed.Subscribe([this] { OnChanged(); });
    Spawn("connect", agent_.Connect(settings_.relay, settings_.name));
  }

  void Command(const std::string& line) {
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);
    if (verb == "accept" || verb == "deny") {
      Spawn(verb, agent_.Decide(verb == "accept", shown_request_id_, shown_control_));
    } else if (verb == "end") {
      Spawn(verb, agent_.End());
    } else if (verb == "offer") {
      Spawn(verb, Offer(argument));
    } else if (verb == "accept-file") {
      Spawn(verb, AcceptFile());
    } else if (verb == "cancel-file") {
      Spawn(verb, CancelFile());
    } else {
      Emit({{"event", "failed"}, {"command", verb}, {"text", "unknown command"}});
    }
  }

  Task<void> Quit() {
    changed_.Reset();
    files_changed_.Reset();
    co_await agent_.DisposeAsync();
  }

 private:
  // Runs an operation on the core's thread and reports its failure; members and arguments live in the
  // operation's own frame, never in a closure that could go first.
  void Spawn(std::string what, Task<void> task) {
    asio::co_spawn(io_, std::move(task), [what = std::move(what)](const std::exception_ptr& error) {
      if (!error) return;
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        Emit({{"event", "failed"}, {"command", what}, {"text", e.what()}});
      }
    });
  }

  // As the application offers a picked file: the transfer opens and reads it itself.
  Task<void> Offer(std::string path) {
    const auto files = agent_.Files();
    if (!files) throw std::runtime_error("no session");
    const auto slash = path.find_last_of('/');
    auto name = slash == std::string::npos ? path : path.substr(slash + 1);
    co_await files->OfferFile(std::move(path), std::move(name));
  }

  Task<void> AcceptFile() {
    const auto files = agent_.Files();
    const auto pending = files ? files->Pending() : std::nullopt;
    if (!pending || !pending->Name || !settings_.receive) throw std::runtime_error("nothing to accept");
    // The name passed the offer checks, so it names a file inside the directory.
    co_await files->Accept(*settings_.receive + "/" + *pending->Name);
  }

  Task<void> CancelFile() {
    if (const auto files = agent_.Files()) co_await files->Cancel();
  }

  void OnChanged() {
    const auto s = agent_.Snapshot();
    json::object state{{"event", "state"},
                       {"status", s.Status},
                       {"error", Text(s.Error)},
                       {"id", Text(s.DeviceId)},
                       {"secret", Text(s.Secret)},
                       {"requester", Text(s.Requester)},
                       {"requestId", Text(s.RequestId)},
                       {"requestedControl", s.RequestedControl},
                       {"sharing", s.Sharing},
                       {"connected", s.Connected}};
    auto line = json::serialize(state);
    if (line != last_state_) {
      last_state_ = std::move(line);
      shown_request_id_ = s.RequestId.value_or(std::string());
      shown_control_ = s.RequestedControl;
      Emit(state);
    }
    if (settings_.accept && s.Requester && !answered_) {
      answered_ = true;
      Spawn("accept", agent_.Decide(true, s.RequestId.value_or(std::string()), s.RequestedControl));
    }
    if (!s.Requester) answered_ = false;
    if (agent_.Files() != files_) {
      files_ = agent_.Files();
      files_changed_ = files_ ? files_->Changed.Subscribe([this] { OnFilesChanged(); })
                              : Velarn::Core::ChangedEvent::Subscription{};
    }
  }

  // Raised with the transfer's gate held: anything that waits on the transfer is spawned, never awaited here.
  void OnFilesChanged() {
    const auto pending = files_->Pending();
    const auto completed = files_->CompletedPath();
    Emit({{"event", "files"},
          {"status", files_->Status()},
          {"pending", pending ? Text(pending->Name) : json::value(nullptr)},
          {"busy", files_->Busy()},
          {"transferred", files_->Transferred()},
          {"total", files_->Total()},
          {"completed", completed ? json::value(*completed) : json::value(nullptr)}});
  }

  asio::io_context& io_;
  const Settings settings_;
  AgentClient agent_;
  Velarn::Core::ChangedEvent::Subscription changed_;
  Velarn::Core::ChangedEvent::Subscription files_changed_;
  std::shared_ptr<FileTransfer> files_;
  std::string last_state_;
  // The join request of the latest state line: what the test saw when it answers.
  std::string shown_request_id_;
  bool shown_control_ = false;
  bool answered_ = false;
};

}  // namespace

int main(int argc, char** argv) {
  const auto settings = ReadSettings(argc, argv);
  if (!settings) {
    std::cerr << "usage: velarn-test-host --relay ADDRESS --state DIR (--frame JPEG | --desktop [--tools DIR]) "
                 "[--name NAME] [--accept] [--receive DIR]\n";
    return 2;
  }
  std::unique_ptr<ScriptedPlatform> platform;
  if (settings->desktop) {
    auto desktop = Velarn::Core::DesktopPlatformSettings::Default();
    desktop.capture_tool = settings->tools + "/velarn-capture";
    desktop.convert_tool = settings->tools + "/velarn-shrink";
    platform = std::make_unique<ScriptedPlatform>(std::make_unique<Velarn::Core::DesktopPlatform>(desktop));
  } else {
    std::ifstream frame_file(settings->frame, std::ios::binary);
    Frame frame{std::istreambuf_iterator<char>(frame_file), std::istreambuf_iterator<char>()};
    if (frame.empty()) {
      std::cerr << "velarn-test-host: no frame in " << settings->frame << "\n";
      return 2;
    }
    platform = std::make_unique<ScriptedPlatform>(std::move(frame));
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  TestHost host(io, *settings, *platform);
  asio::post(io, [&] { host.Start(); });

  // Commands are read on a thread of their own and run on the core's thread, one after another.
  std::thread input([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
      asio::post(io, [&host, line] { host.Command(line); });
    }
    asio::co_spawn(io, host.Quit(), [&](const std::exception_ptr&) { work.reset(); });
  });
  io.run();
  input.join();
  return 0;
}
