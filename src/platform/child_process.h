// A child process started directly (no shell) and awaited on the core's io_context: its exit is
// watched through a pidfd, its piped output is read through Asio descriptors, so nothing blocks the
// loop and no SIGCHLD handler is needed.
//
// Whoever owns a ChildProcess owns the process: destroying the object kills the child if it still
// runs and reaps it, so no child and no zombie outlives its owner.
//
// Threading: used from coroutines on one executor.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/base/async.h"

namespace Velarn::Core {

class ChildProcess {
 public:
  struct Options {
    bool pipe_stdout = false;  // else the child writes to ours
    bool pipe_stderr = false;  // else the child writes to ours
  };

  // Starts `path` with `args` as its arguments (argv[0] is `path`). Standard input is /dev/null; no
  // other descriptor of ours reaches the child. Raises IoError when the program cannot be started.
  static std::unique_ptr<ChildProcess> Start(const Executor& executor, const std::string& path,
                                             const std::vector<std::string>& args, Options options);

  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  [[nodiscard]] pid_t Pid() const { return pid_; }

  // Waits for the child to end and yields its exit code (128 + the signal's number when a signal
  // ended it). When `token` is cancelled first, kills the child, reaps it and raises the
  // cancellation error.
  Task<int> WaitForExit(CancellationToken token);

  enum class Stream { kStdout, kStderr };
  // Reads one piped output to its end and discards what it carries (nothing when it is not piped).
  // Raises the cancellation error when `token` is cancelled first and IoError when a read fails.
  Task<void> Drain(Stream stream, CancellationToken token);

  // Sends SIGKILL unless the child was already reaped.
  void Kill();

 private:
  struct Descriptors;
  ChildProcess(pid_t pid, std::unique_ptr<Descriptors> descriptors);
  void Reap(int status);

  pid_t pid_;
  std::optional<int> exit_code_;
  std::unique_ptr<Descriptors> descriptors_;
};

// Runs the child to its end as a tool is run: its piped output is read concurrently (so a full pipe
// never stalls it) while its exit is awaited, and both have finished when this returns. Yields the
// exit code. On cancellation the child is killed and reaped and the cancellation error propagates.
Task<int> RunToExit(ChildProcess& child, CancellationToken token);

}  // namespace Velarn::Core
