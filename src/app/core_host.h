// The core side of the application: the process's one desktop platform and one host session, served by
// the core's io_context on a thread of its own. GTK code reaches them through this header, which names no
// Asio type; the page bridge reaches the executor through core_runtime.h.
//
// Threading: construct and destroy on the main thread. The callbacks of Disconnect and CheckRelease run
// on the core thread; their callers hand the result to their own thread.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/base/timings.h"

namespace Velarn::Core {
class AgentClient;
class IRemotePlatform;
}  // namespace Velarn::Core

namespace Velarn::App {

class CoreHost {
 public:
  // The desktop platform of this machine, then the host session with it.
  CoreHost();
  // With another platform, device state folder and time limits (tests).
  explicit CoreHost(std::unique_ptr<Core::IRemotePlatform> platform,
                    std::optional<std::string> state_directory = std::nullopt,
                    const Core::Timings& timings = Core::Timings::Default());
  CoreHost(const CoreHost&) = delete;
  CoreHost& operator=(const CoreHost&) = delete;
  // Shuts down when Shutdown was not called.
  ~CoreHost();

  Core::AgentClient& Agent();

  // What the status item shows: whether the host session is connected, and its status line. Any thread.
  struct Line {
    bool connected = false;
    std::string status;
  };
  [[nodiscard]] Line StatusLine() const;

  // Ends the host session; `done` gets null or the failure.
  void Disconnect(std::function<void(std::exception_ptr)> done);

  // Asks `relay` whether a newer release exists; `done` gets the newer version (or nullopt) or the
  // failure. The returned function cancels the check (any thread).
  std::function<void()> CheckRelease(std::string relay,
                                     std::function<void(std::optional<std::string>, std::exception_ptr)> done);

  // Runs `job` on a worker thread, never the main or core thread (the keyring's calls may wait).
  void RunOnWorker(std::function<void()> job);

  // Ends the host session and stops the core thread. False when the session or a worker did not finish
  // within `limit`: the process should then end without waiting for them.
  bool Shutdown(std::chrono::milliseconds limit);

  class Runtime;
  Runtime& runtime() { return *runtime_; }

 private:
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace Velarn::App
