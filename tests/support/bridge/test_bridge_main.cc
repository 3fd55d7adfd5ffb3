// The application's page bridge over a loopback WebSocket, for browser tests: it hosts the real core (the
// desktop platform and the host session), serves the application's page from the assets built into it
// and answers the page's calls exactly as the application does. What only a person could answer in the
// application (the file picker, the save panel) the test answers through standard input, and what the
// application would hand to the desktop (the file manager, the URL launcher) is reported instead.
//
//   velarn-test-bridge --relay ADDRESS
//
// Start: one line {"port":P,"page":"http://127.0.0.1:P/#bridge=SECRET"}. Only that page's origin may open
// the bridge, and only with the per-run secret.
// Events, one JSON line each: {"event":"pick"}, {"event":"save","name":N}, {"event":"reveal","path":P},
// {"event":"open-link","uri":U}, {"event":"status-bar"}.
// Commands, one line each: "pick PATH", "pick-cancel", "save PATH", "save-cancel", "launcher-fails",
// "launcher-works". The program ends when its standard input ends.
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <deque>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include "app/assets/page_assets.h"
#include "app/bridge/dispatcher.h"
#include "app/bridge/page_bridge.h"
#include "app/bridge/shell_services.h"
#include "app/core_host.h"
#include "app/keychain_login.h"
#include "app/preferences.h"
#include "core/base/errors.h"
#include "core/host/relay_address.h"
#include "support/relay/relay_double.h"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace boost::asio::experimental::awaitable_operators;
using Velarn::App::CoreHost;
using Velarn::App::IDispatcher;
using Velarn::App::IShellServices;
using Velarn::App::PageBridge;
using Velarn::App::PickedFile;
using Velarn::Testing::HttpRequest;
using Velarn::Testing::HttpResponse;
using Velarn::Testing::RelayConnection;
using Velarn::Testing::Task;

std::mutex output_mutex;

void Say(const json::object& line) {
  std::lock_guard lock(output_mutex);
  std::cout << json::serialize(line) << std::endl;
}

std::string Secret() {
  unsigned char bytes[24];
  if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("no random bytes");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (const unsigned char b : bytes) {
    text += kHex[b >> 4];
    text += kHex[b & 15];
  }
  return text;
}

// The bridge's own thread, standing in for the application's main thread.
class ThreadDispatcher final : public IDispatcher {
 public:
  ThreadDispatcher() : work_(io_.get_executor()), thread_([this] { io_.run(); }) {}
  ~ThreadDispatcher() override { Stop(); }
  void Post(std::function<void()> work) override { asio::post(io_, std::move(work)); }
  void Stop() {
    if (!thread_.joinable()) return;
    work_.reset();
    thread_.join();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// The shell of the application, with the person at the dialogs replaced by the test.
class TestShell final : public IShellServices {
 public:
  TestShell(std::string relay, std::filesystem::path plugin)
      : relay_(std::move(relay)), prefs_(Velarn::App::Preferences::DefaultFile()), keychain_(std::move(plugin)) {}

  [[nodiscard]] std::string BuiltInRelay() const override { return relay_; }
  Velarn::App::Preferences& Prefs() override { return prefs_; }
  std::optional<std::string> ReadLogin(const std::string& key) override { return keychain_.Read(key); }
  void SaveLogin(const std::string& key, const std::optional<std::string>& value) override {
    keychain_.Save(key, value);
  }
  void PickFile(std::function<void(std::optional<PickedFile>, std::exception_ptr)> done) override {
    picks_.push_back(std::move(done));
    Say({{"event", "pick"}});
  }
  void SaveFile(std::string name, std::function<void(std::optional<std::string>, std::exception_ptr)> done) override {
    saves_.push_back(std::move(done));
    Say({{"event", "save"}, {"name", name}});
  }
  void RevealFile(std::string path, std::function<void(std::exception_ptr)> done) override {
    Say({{"event", "reveal"}, {"path", path}});
    done(nullptr);
  }
  void OpenLink(std::string uri, std::function<void(bool)> done) override {
    Say({{"event", "open-link"}, {"uri", uri}});
    done(launcher_works_);
  }
  void EnsureStatusBar() override { Say({{"event", "status-bar"}}); }

  // The bridge's thread: one command of the test.
  void Command(const std::string& line) {
    const auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);
    if ((verb == "pick" || verb == "pick-cancel") && !picks_.empty()) {
      auto done = std::move(picks_.front());
      picks_.pop_front();
      std::optional<PickedFile> picked;
      if (verb == "pick") picked = PickedFile{argument, std::filesystem::path(argument).filename().string()};
      done(std::move(picked), nullptr);
    } else if ((verb == "save" || verb == "save-cancel") && !saves_.empty()) {
      auto done = std::move(saves_.front());
      saves_.pop_front();
      done(verb == "save" ? std::optional<std::string>(argument) : std::nullopt, nullptr);
    } else if (verb == "launcher-fails" || verb == "launcher-works") {
      launcher_works_ = verb == "launcher-works";
    }
  }

 private:
  const std::string relay_;
  Velarn::App::Preferences prefs_;
  Velarn::App::KeychainBinding keychain_;
  std::deque<std::function<void(std::optional<PickedFile>, std::exception_ptr)>> picks_;
  std::deque<std::function<void(std::optional<std::string>, std::exception_ptr)>> saves_;
  bool launcher_works_ = true;
};

// What the bridge sends to one page: queued from the bridge's thread, written on the relay's thread.
struct Outbox {
  explicit Outbox(const asio::any_io_executor& executor) : wake(executor) {}
  std::mutex mutex;
  std::deque<std::string> queue;
  asio::steady_timer wake;
  bool closed = false;  // the relay's thread only
};

void Push(const std::shared_ptr<Outbox>& outbox, std::string text) {
  {
    std::lock_guard lock(outbox->mutex);
    outbox->queue.push_back(std::move(text));
  }
  asio::post(outbox->wake.get_executor(), [outbox] { outbox->wake.cancel(); });
}

Task<void> Write(RelayConnection& connection, std::shared_ptr<Outbox> outbox) {
  for (;;) {
    std::deque<std::string> ready;
    {
      std::lock_guard lock(outbox->mutex);
      ready.swap(outbox->queue);
    }
    for (auto& text : ready) {
      auto send = connection.SendText(std::move(text));
      co_await std::move(send);
    }
    if (outbox->closed) co_return;
    outbox->wake.expires_at(std::chrono::steady_clock::time_point::max());
    boost::system::error_code ignored;
    co_await outbox->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
}

// One page's calls, each handed to its bridge on the bridge's thread; the page's leaving ends the writer.
Task<void> Read(RelayConnection& connection, IDispatcher& dispatcher,
                std::shared_ptr<std::unique_ptr<PageBridge>> bridge, std::shared_ptr<Outbox> outbox) {
  for (;;) {
    auto record = co_await connection.Read();
    if (!record) break;
    if (!record->text) continue;
    dispatcher.Post([bridge, outbox, text = std::move(record->bytes)] {
      if (*bridge) (*bridge)->Handle(text, [outbox](std::string reply) { Push(outbox, std::move(reply)); });
    });
  }
  outbox->closed = true;
  outbox->wake.cancel();
}

}  // namespace

int main(int argc, char** argv) {
  std::string relay;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--relay" && i + 1 < argc) relay = argv[++i];
  }
  if (relay.empty()) {
    std::cerr << "usage: velarn-test-bridge --relay ADDRESS (ends when its standard input ends)\n";
    return 2;
  }
  try {
    Velarn::Core::RelayUri(relay);
  } catch (const Velarn::Core::InvalidArgumentError& e) {
    std::cerr << e.what() << "\n";
    return 2;
  }

  CoreHost core;
  ThreadDispatcher dispatcher;
  TestShell shell(relay, VELARN_STATUS_PLUGIN);
  const std::string secret = Secret();

  Velarn::Testing::RelayDouble::Options options;
  options.websocket_path = "/bridge";
  options.record = false;
  Velarn::Testing::RelayDouble server(options);
  const std::string origin = "http://127.0.0.1:" + std::to_string(server.Port());

  // Only the page this program serves, holding this run's secret, may open the bridge.
  server.CheckUpgrades([origin, secret](const HttpRequest& request) {
    const auto header = request.headers.find("origin");
    const std::string expected = "/bridge?secret=" + secret;
    return header != request.headers.end() && header->second == origin && request.target.size() == expected.size() &&
           CRYPTO_memcmp(request.target.data(), expected.data(), expected.size()) == 0;
  });
  server.OnOtherHttp([](HttpRequest request) -> Task<HttpResponse> {
    const auto path = request.target.substr(0, request.target.find('?'));
    const auto asset = Velarn::App::FindPageAsset(path);
    if (!asset) co_return HttpResponse{404, "", "text/plain"};
    HttpResponse response{200, std::string(asset->bytes), std::string(asset->media_type)};
    response.headers["Content-Security-Policy"] = std::string(Velarn::App::kPageContentPolicy);
    response.headers["X-Content-Type-Options"] = "nosniff";
    co_return response;
  });
  server.OnConnection([&core, &shell, &dispatcher](RelayConnection& connection) -> Task<void> {
    auto outbox = std::make_shared<Outbox>(co_await asio::this_coro::executor);
    auto bridge = std::make_shared<std::unique_ptr<PageBridge>>();
    dispatcher.Post([&core, &shell, &dispatcher, outbox, bridge] {
      *bridge = std::make_unique<PageBridge>(core, shell, dispatcher,
                                             [outbox](std::string text) { Push(outbox, std::move(text)); });
    });
    co_await (Read(connection, dispatcher, bridge, outbox) && Write(connection, outbox));
    dispatcher.Post([bridge] { bridge->reset(); });
  });

  Say({{"port", server.Port()}, {"page", origin + "/#bridge=" + secret}});
  std::string line;
  while (std::getline(std::cin, line)) {
    dispatcher.Post([&shell, line] { shell.Command(line); });
  }
  server.Shutdown();
  dispatcher.Stop();
  core.Shutdown(std::chrono::seconds(10));
  return 0;
}
