#include "support/held_fsync.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>

namespace Velarn::Testing {

namespace {

// The suffix of a staging file's name.
constexpr std::string_view kStagingSuffix = ".velarn-partial";

struct Hold {
  std::mutex mutex;
  std::condition_variable wake;
  bool armed = false;
  int waiting = 0;
  int reached = 0;
};

Hold& TheHold() {
  static Hold hold;
  return hold;
}

bool IsStagingFile(int fd) {
  std::array<char, 4096> target{};
  const auto link = "/proc/self/fd/" + std::to_string(fd);
  const auto length = ::readlink(link.c_str(), target.data(), target.size() - 1);
  if (length <= 0) return false;
  return std::string_view(target.data(), static_cast<std::size_t>(length))
      .ends_with(kStagingSuffix);
}

void WaitIfHeld(int fd) {
  auto& hold = TheHold();
  std::unique_lock lock(hold.mutex);
  if (!hold.armed || !IsStagingFile(fd)) return;
  ++hold.reached;
  ++hold.waiting;
  hold.wake.wait(lock, [&] { return !hold.armed; });
  --hold.waiting;
}

}  // namespace

FsyncHold::FsyncHold() {
  std::lock_guard lock(TheHold().mutex);
  TheHold().armed = true;
  TheHold().reached = 0;
}

FsyncHold::~FsyncHold() { Release(); }

bool FsyncHold::Holding() {
  std::lock_guard lock(TheHold().mutex);
  return TheHold().waiting > 0;
}

int FsyncHold::Reached() {
  std::lock_guard lock(TheHold().mutex);
  return TheHold().reached;
}

void FsyncHold::Release() {
  {
    std::lock_guard lock(TheHold().mutex);
    TheHold().armed = false;
  }
  TheHold().wake.notify_all();
}

}  // namespace Velarn::Testing

// Takes the place of the C library's fsync in the program it is linked into.
extern "C" int fsync(int fd) {
  Velarn::Testing::WaitIfHeld(fd);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}
