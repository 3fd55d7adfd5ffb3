// A child process started directly (no shell) and awaited on the core's io_context: its exit is
// watched through a pidfd, its piped output is read through Asio descriptors, so nothing blocks the
// loop and no SIGCHLD handler is needed.
//
// Whoever owns a ChildProcess owns the process: destroying the object kills the child if it still
// runs and reaps it, so no child and no zombie outlives its owner.
//
// Threading: used from coroutines on one executor. Starting a program holds the starting thread
// until the program has been loaded (posix_spawn waits for the exec), which costs milliseconds where
// process creation is slow; Spawner does that on a thread of its own, so the executor's thread goes
// on with other work (input, transfers) meanwhile.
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

  // A started child not yet tied to an executor: its pid, its pidfd and the read ends of its pipes.
  // Dropped without Adopt, it kills and reaps the child and closes the descriptors.
  class Started {
   public:
    Started(pid_t pid, int pidfd, int out, int err) : pid_(pid), pidfd_(pidfd), out_(out), err_(err) {}
    Started(Started&& other) noexcept;
    Started& operator=(Started&&) = delete;
    Started(const Started&) = delete;
    ~Started();
    [[nodiscard]] pid_t Pid() const { return pid_; }

   private:
    friend class ChildProcess;
    pid_t pid_;
    int pidfd_;
    int out_;
    int err_;
  };

  // Starts `path` with `args` as its arguments (argv[0] is `path`), on any thread. Standard input is
  // /dev/null; no other descriptor of ours reaches the child. Raises IoError when the program cannot
  // be started.
  static Started Spawn(const std::string& path, const std::vector<std::string>& args, Options options);
  // Ties a started child to `executor`.
  static std::unique_ptr<ChildProcess> Adopt(const Executor& executor, Started started);
  // Spawn and Adopt at once, on the executor's thread.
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

// Starts programs on a thread of its own, one after another, and hands each started child back to the
// coroutine that asked for it, on that coroutine's executor. The thread starts with the first program
// and ends with the object, which must outlive every Start it was asked for.
class Spawner {
 public:
  Spawner();
  Spawner(const Spawner&) = delete;
  Spawner& operator=(const Spawner&) = delete;
  ~Spawner();

  // ChildProcess::Start, without holding the caller's thread while the program is loaded.
  Task<std::unique_ptr<ChildProcess>> Start(std::string path, std::vector<std::string> args,
                                            ChildProcess::Options options);

 private:
  struct Queue;
  std::unique_ptr<Queue> queue_;
};

// Runs the child to its end as a tool is run: its piped output is read concurrently (so a full pipe
// never stalls it) while its exit is awaited, and both have finished when this returns. Yields the
// exit code. On cancellation the child is killed and reaped and the cancellation error propagates.
Task<int> RunToExit(ChildProcess& child, CancellationToken token);

}  // namespace Velarn::Core
