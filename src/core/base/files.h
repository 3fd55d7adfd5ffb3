// Opening a file whose path someone else may have prepared: the open neither follows a final symbolic link
// nor blocks on a FIFO or device, and the descriptor is checked to be what the caller needs before a byte is
// read.
#pragma once

#include <string>
#include <utility>

namespace Velarn::Core::Files {

// Closes a descriptor on every way out.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&&) = delete;
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor();
  [[nodiscard]] int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// What a file must be before it is read.
struct Demands {
  // Owned by root is as good as owned by this user (a directory that an administrator keeps).
  bool root_may_own = false;
  // Neither group nor others may read it (it holds a secret).
  bool private_to_owner = false;
  // Neither group nor others may change it.
  bool unchangeable_by_others = false;
};

enum class Refusal { kNone, kNotRegular, kOtherOwner, kReadableByOthers, kWritableByOthers };

// Opens `path` read-only with O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC. A descriptor below 0 means failure, with
// errno set (ELOOP for a symbolic link).
Descriptor OpenToRead(const std::string& path);

// What is wrong with the open file for `demands`, if anything: it must be a regular file owned by this
// user (or root, when allowed), with the modes demanded. A failed fstat counts as not regular.
Refusal Check(int fd, const Demands& demands);

// Moves the file at `from` to `to` only while nothing exists at `to` (a link there included), in
// one step: a rename that never replaces, or on a file system without one a hard link, which fails
// just as well. False with errno set otherwise (EEXIST when something stands at `to`).
bool MoveNoReplace(const std::string& from, const std::string& to);

}  // namespace Velarn::Core::Files
