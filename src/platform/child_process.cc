/*
 * Starts programs with posix_spawn, watches each through a pidfd and turns its end into an exit
 * code a coroutine can await. Spawn makes the blocking start and returns a Started, which owns the
 * pid and raw descriptors until Adopt moves them into the asio descriptors of a ChildProcess. Both
 * owners kill and reap a child that has not been waited for. Spawner runs Spawn on a thread of its
 * own and posts the outcome back to the caller's executor. RunToExit reads both outputs while it
 * waits.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

extern char** environ;

namespace Velarn::Core {

namespace asio = boost::asio;

namespace {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
      Reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() { Reset(); }
  void Reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  [[nodiscard]] int Get() const { return fd_; }
  // The caller must close the descriptor from here on.
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

Pipe MakePipe() {
  std::array<int, 2> fds{};
  // Close-on-exec is set as the pipe is made, so a program started meanwhile by another thread
  // cannot inherit a write end and hold back the reader's end of file.
  if (pipe2(fds.data(), O_CLOEXEC) != 0)
    throw IoError(std::string("A pipe could not be made: ") + std::strerror(errno));
  return {Fd(fds[0]), Fd(fds[1])};
}

[[noreturn]] void ThrowStartError(const std::string& path, int error) {
  throw IoError("The program " + path + " could not be started: " + std::strerror(error));
}

}  // namespace

// `out` and `err` stay closed when their stream is not piped; DrainDescriptor tests for that.
struct ChildProcess::Descriptors {
  explicit Descriptors(const Executor& executor) : pidfd(executor), out(executor), err(executor) {}
  asio::posix::stream_descriptor pidfd;
  asio::posix::stream_descriptor out;
  asio::posix::stream_descriptor err;
};

ChildProcess::Started::Started(Started&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      pidfd_(std::exchange(other.pidfd_, -1)),
      out_(std::exchange(other.out_, -1)),
      err_(std::exchange(other.err_, -1)) {}

ChildProcess::Started::~Started() {
  for (const int fd : {pidfd_, out_, err_}) {
    if (fd >= 0) close(fd);
  }
  // A moved-from object holds -1, and kill(-1) would signal every process we may signal, so only a
  // positive pid is touched.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

ChildProcess::Started ChildProcess::Spawn(const std::string& path, const std::vector<std::string>& args,
                                          Options options) {
  std::optional<Pipe> out;
  std::optional<Pipe> err;
  if (options.pipe_stdout) out = MakePipe();
  if (options.pipe_stderr) err = MakePipe();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  struct ActionsGuard {
    posix_spawn_file_actions_t* actions;
    ~ActionsGuard() { posix_spawn_file_actions_destroy(actions); }
  } actions_guard{&actions};
  // The child reads end of file at once instead of sharing our standard input. A stream that is
  // not piped below is inherited from this process.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // The actions run in the order they are added: the copies onto 1 and 2 must come before the
  // closefrom, which closes the pipe's original descriptors.
  if (out) posix_spawn_file_actions_adddup2(&actions, out->write.Get(), STDOUT_FILENO);
  if (err) posix_spawn_file_actions_adddup2(&actions, err->write.Get(), STDERR_FILENO);
  // Nothing of ours but the three standard streams reaches the child, close-on-exec or not.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  struct AttributesGuard {
    posix_spawnattr_t* attributes;
    ~AttributesGuard() { posix_spawnattr_destroy(attributes); }
  } attributes_guard{&attributes};
  // The child starts with default signal dispositions and an empty mask whatever this process set.
  sigset_t all;
  sigfillset(&all);
  sigset_t none;
  sigemptyset(&none);
  // An exec resets caught signals by itself, but ignored signals and the mask would carry over
  // into the child.
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  // The two sets above take effect only with these flags.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> argv;
  // The path as argv[0], then the arguments, then the closing null: two arguments make four
  // entries. The pointers borrow from `path` and `args`, which outlive the call.
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  // The error comes back as the result, not in errno. The path is taken as it is, without a search
  // of PATH.
  const int started = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
  if (started != 0) ThrowStartError(path, started);

  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    // Without a pidfd the child cannot be awaited here: end it at once rather than leave it behind.
    const int error = errno;
    // Its destructor kills and reaps the child as the throw below unwinds.
    const Started unwatched(pid, -1, -1, -1);
    ThrowStartError(path, error);
  }
  // The write ends close here, in the parent, so the reads see the end when the child ends.
  return Started(pid, pidfd, out ? out->read.Release() : -1, err ? err->read.Release() : -1);
}

std::unique_ptr<ChildProcess> ChildProcess::Adopt(const Executor& executor, Started started) {
  auto descriptors = std::make_unique<Descriptors>(executor);
  // The pid is taken last: if an assign throws, `started` still holds it and its destructor ends
  // the child.
  descriptors->pidfd.assign(std::exchange(started.pidfd_, -1));
  if (started.out_ >= 0) descriptors->out.assign(std::exchange(started.out_, -1));
  if (started.err_ >= 0) descriptors->err.assign(std::exchange(started.err_, -1));
  return std::unique_ptr<ChildProcess>(new ChildProcess(std::exchange(started.pid_, -1), std::move(descriptors)));
}

std::unique_ptr<ChildProcess> ChildProcess::Start(const Executor& executor, const std::string& path,
                                                  const std::vector<std::string>& args,
                                                  Options options) {
  // The spawn blocks the calling thread; Spawner::Start does the same work on another.
  return Adopt(executor, Spawn(path, args, options));
}

ChildProcess::ChildProcess(pid_t pid, std::unique_ptr<Descriptors> descriptors)
    : pid_(pid), descriptors_(std::move(descriptors)) {}

ChildProcess::~ChildProcess() {
  // An empty `exit_code_` means the child is not reaped yet. The wait blocks, though only until
  // the SIGKILL has taken effect.
  if (!exit_code_) {
    Kill();
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exit_code_ = -1;
  }
}

void ChildProcess::Kill() {
  // Until it is reaped the pid stays ours, so it cannot name another process.
  if (!exit_code_) kill(pid_, SIGKILL);
}

// Takes a status that waitpid has already delivered. As in a shell, death by signal counts from
// 128: exit(3) gives 3, SIGKILL (9) gives 137.
void ChildProcess::Reap(int status) {
  if (WIFEXITED(status)) {
    exit_code_ = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    exit_code_ = 128 + WTERMSIG(status);
  } else {
    exit_code_ = -1;
  }
}

Task<int> ChildProcess::WaitForExit(CancellationToken token) {
  if (exit_code_) co_return *exit_code_;
  bool cancelled = false;
  try {
    // A pidfd becomes readable when its process has ended.
    co_await Await(token, [&](auto completion) {
      return descriptors_->pidfd.async_wait(asio::posix::descriptor_base::wait_read, completion);
    });
  } catch (const OperationCanceledError&) {
    cancelled = true;
  }
  // A cancelled wait goes on to the reaping too, so no zombie stays behind.
  if (cancelled) Kill();
  int status = 0;
  pid_t reaped = 0;
  while ((reaped = waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  if (reaped == pid_) {
    Reap(status);
  } else {
    exit_code_ = -1;  // reaped by someone else; the outcome is unknown
  }
  // Thrown only after the exit code is recorded: the destructor then leaves the pid alone, and a
  // later call returns the code, 137 if the kill ended the child.
  if (cancelled) ThrowCancelled(token);
  co_return *exit_code_;
}

namespace {

// Reads and discards until end of file, which comes once every copy of the write end is closed,
// including those the child's own children inherited.
Task<void> DrainDescriptor(asio::posix::stream_descriptor& descriptor, CancellationToken token) {
  if (!descriptor.is_open()) co_return;
  std::array<char, 16384> buffer{};
  for (;;) {
    try {
      co_await Await(token, [&](auto completion) {
        return descriptor.async_read_some(asio::buffer(buffer), completion);
      });
    } catch (const boost::system::system_error& e) {
      if (e.code() == asio::error::eof) co_return;
      throw IoError(std::string("The program's output could not be read: ") + e.what());
    }
  }
}

}  // namespace

Task<void> ChildProcess::Drain(Stream stream, CancellationToken token) {
  // Chosen before the co_await: GCC 12 miscompiles a conditional operator inside a co_await expression.
  auto& descriptor = stream == Stream::kStdout ? descriptors_->out : descriptors_->err;
  // The descriptor goes by reference, so this ChildProcess must outlive the read.
  co_await DrainDescriptor(descriptor, token);
}

struct Spawner::Queue {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::function<void()>> jobs;
  bool stopping = false;
  std::thread thread;

  void Run() {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return stopping || !jobs.empty(); });
      // Stopping ends the loop only when the queue is empty, so jobs already queued still run.
      if (jobs.empty()) return;
      auto job = std::move(jobs.front());
      jobs.pop_front();
      // Released during the job, so that Start can queue more while a spawn blocks.
      lock.unlock();
      job();
      lock.lock();
    }
  }
};

Spawner::Spawner() : queue_(std::make_unique<Queue>()) {}

Spawner::~Spawner() {
  {
    // Set under the mutex, or the thread could miss the change between testing its condition and
    // going to sleep.
    std::lock_guard lock(queue_->mutex);
    queue_->stopping = true;
  }
  queue_->changed.notify_all();
  if (queue_->thread.joinable()) queue_->thread.join();
}

Task<std::unique_ptr<ChildProcess>> Spawner::Start(std::string path, std::vector<std::string> args,
                                                   ChildProcess::Options options) {
  const auto executor = co_await asio::this_coro::executor;
  using Result = std::shared_ptr<ChildProcess::Started>;
  auto started = std::make_shared<OneShot<Result>>();
  {
    std::lock_guard lock(queue_->mutex);
    // The thread starts with the first job. Its raw pointer stays valid because the destructor
    // joins before the queue is freed.
    if (!queue_->thread.joinable()) queue_->thread = std::thread([queue = queue_.get()] { queue->Run(); });
    // The child goes back to the executor's thread in a posted handler: dropped unrun (its io_context
    // gone), it still kills and reaps the child.
    queue_->jobs.push_back([executor, started, path = std::move(path), args = std::move(args), options] {
      try {
        auto child = std::make_shared<ChildProcess::Started>(ChildProcess::Spawn(path, args, options));
        asio::post(executor, [started, child] { started->TrySetValue(child); });
      } catch (...) {
        asio::post(executor, [started, error = std::current_exception()] { started->TrySetException(error); });
      }
    });
  }
  queue_->changed.notify_all();
  // This wait cannot be cancelled: it ends with the child or with the exception Spawn raised.
  const Result child = co_await started->Wait(CancellationToken::None());
  co_return ChildProcess::Adopt(executor, std::move(*child));
}

Task<int> RunToExit(ChildProcess& child, CancellationToken token) {
  auto executor = co_await asio::this_coro::executor;
  // Both outputs are read at once: a child that fills one pipe while the other is being read would
  // otherwise stall.
  std::array<std::shared_ptr<OneShot<bool>>, 2> drained;
  const std::array<ChildProcess::Stream, 2> streams = {ChildProcess::Stream::kStdout,
                                                       ChildProcess::Stream::kStderr};
  for (std::size_t i = 0; i < drained.size(); ++i) {
    drained[i] = std::make_shared<OneShot<bool>>();
    // The outcome goes into a OneShot, so a failed read is kept until the loop below collects it.
    asio::co_spawn(executor, child.Drain(streams[i], token),
                   [done = drained[i]](std::exception_ptr error) {
                     if (error) {
                       done->TrySetException(error);
                     } else {
                       done->TrySetValue(true);
                     }
                   });
  }
  std::exception_ptr failure;
  int code = -1;
  try {
    code = co_await child.WaitForExit(token);
  } catch (...) {
    failure = std::current_exception();
  }
  // The reads finish too before this returns, so nothing of the child's outlives the call.
  std::exception_ptr drain_failure;
  for (const auto& done : drained) {
    try {
      // Waits without the caller's token: a cancelled one could end this wait while a read still
      // uses the child's descriptor.
      co_await done->Wait(CancellationToken::None());
    } catch (...) {
      if (!drain_failure) drain_failure = std::current_exception();
    }
  }
  // The failed wait comes first, so a cancelled run reports the cancellation and not a read error
  // that came with it.
  if (failure) std::rethrow_exception(failure);
  if (drain_failure) std::rethrow_exception(drain_failure);
  co_return code;
}

}  // namespace Velarn::Core
