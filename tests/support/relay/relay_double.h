// A stand-in for the relay service, for tests: a WebSocket and HTTP server on 127.0.0.1 that runs on its own
// thread, records what it receives and plays scripts that tests give it, misbehaviour included.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace Velarn::Testing {

template <typename T = void>
using Task = boost::asio::awaitable<T>;

// One message the relay received on a WebSocket.
struct Recorded {
  bool text = true;
  std::string bytes;
  std::chrono::steady_clock::time_point at;
};

struct HttpRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::map<std::string, std::string> headers;
  // Send no Content-Length and stream the body in chunks.
  bool chunked = false;
  // Wait before answering (a slow or silent server).
  std::chrono::milliseconds delay{0};
  // Declare this Content-Length whatever the body's size, send the body, then answer nothing more while the
  // client stays (a reply that promises more than it sends, or too much).
  std::optional<std::size_t> declared_length;
};

// One accepted WebSocket, as seen by a script. Its operations run on the relay's thread.
class RelayConnection {
 public:
  virtual ~RelayConnection() = default;
  // The next whole message from the client; nullopt when the client closed or the connection broke.
  virtual Task<std::optional<Recorded>> Read() = 0;
  virtual Task<void> SendText(std::string text) = 0;
  virtual Task<void> SendBinary(std::string bytes) = 0;
  // Sends one message as several frames of the given sizes (text or binary).
  virtual Task<void> SendFragments(bool text, std::vector<std::string> fragments) = 0;
  // Sends the first `parts` fragments of a message, then a close frame.
  virtual Task<void> SendPartThenClose(std::vector<std::string> parts, std::uint16_t code) = 0;
  virtual Task<void> SendClose(std::uint16_t code) = 0;
  // Drops the TCP connection without a close handshake.
  virtual void Abort() = 0;
  // Resets the TCP connection (the client's next read or write fails with a reset).
  virtual void Reset() = 0;
  virtual Task<void> Sleep(std::chrono::milliseconds duration) = 0;
  // The code and description of the client's close frame, once Read() ended because of it.
  [[nodiscard]] virtual std::optional<std::uint16_t> CloseCode() const { return std::nullopt; }
  [[nodiscard]] virtual std::string CloseReason() const { return {}; }
  [[nodiscard]] virtual std::string Target() const = 0;
  [[nodiscard]] virtual std::size_t Index() const = 0;
};

class RelayDouble {
 public:
  struct Options {
    // PEM files of the server's certificate chain and key; both set means https and wss.
    std::string certificate_file;
    std::string key_file;
    std::string websocket_path = "/ws";
    // Keep a copy of every received message (benchmarks that move megabytes turn this off).
    bool record = true;
  };

  using ConnectionScript = std::function<Task<void>(RelayConnection&)>;
  using HttpHandler = std::function<Task<HttpResponse>(HttpRequest)>;
  // Decides whether a WebSocket upgrade is accepted (it is answered 403 otherwise); runs on the relay's thread.
  using UpgradeCheck = std::function<bool(const HttpRequest&)>;

  RelayDouble();
  explicit RelayDouble(Options options);
  RelayDouble(const RelayDouble&) = delete;
  RelayDouble& operator=(const RelayDouble&) = delete;
  ~RelayDouble();

  [[nodiscard]] std::uint16_t Port() const { return port_; }
  // The address a user would type: http(s)://127.0.0.1:PORT/
  [[nodiscard]] std::string Address() const;
  [[nodiscard]] std::string WebSocketAddress() const;

  // The script every new WebSocket connection runs; the default reads and records until the client leaves.
  void OnConnection(ConnectionScript script);
  void OnHttp(const std::string& path, HttpHandler handler);
  // The handler of every path that has none of its own.
  void OnOtherHttp(HttpHandler handler);
  void CheckUpgrades(UpgradeCheck check);

  // What the relay received, over all connections, in order.
  [[nodiscard]] std::vector<Recorded> Received() const;
  [[nodiscard]] std::size_t Connections() const;
  // Waits until `done(received)` holds or `limit` passes; returns whether it held.
  bool WaitUntil(const std::function<bool(const std::vector<Recorded>&, std::size_t connections)>& done,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  // While set, WebSocket upgrades are answered 503 (a relay that is down behind its front end).
  void RefuseWebSockets(bool refuse);
  // When each WebSocket upgrade request arrived, refused ones included.
  [[nodiscard]] std::vector<std::chrono::steady_clock::time_point> UpgradeTimes() const;

  // Stops accepting and closes every connection.
  void Stop();
  // Stops the relay's thread and destroys every session still suspended. A fixture whose scripts refer to
  // its own members calls this first in its destructor, so no script outlives what it refers to. Idempotent.
  void Shutdown();

  // Used by connections.
  void Record(Recorded record);
  boost::asio::io_context& Context() { return *io_; }

 private:
  class Impl;
  friend class Impl;

  Options options_;
  std::unique_ptr<Impl> impl_;
  std::uint16_t port_ = 0;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<Recorded> received_;
  std::size_t connections_ = 0;
  bool refuse_websockets_ = false;
  std::vector<std::chrono::steady_clock::time_point> upgrade_times_;
  ConnectionScript script_;
  std::map<std::string, HttpHandler> http_;
  HttpHandler other_http_;
  UpgradeCheck upgrade_check_;
  // Declared after everything the sessions refer to: destroying it destroys suspended sessions first.
  std::optional<boost::asio::io_context> io_{std::in_place};
  std::thread thread_;
};

}  // namespace Velarn::Testing
