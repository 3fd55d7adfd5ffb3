/*
 * Opens files, checks them through the open descriptor, so that the answer concerns the very file
 * that will be read, and moves a file without replacing another.
 */
#include "core/base/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace Velarn::Core::Files {

Descriptor::~Descriptor() {
  if (fd_ >= 0) ::close(fd_);
}

Descriptor OpenToRead(const std::string& path) {
  return Descriptor(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

Refusal Check(int fd, const Demands& demands) {
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return Refusal::kNotRegular;
  if (info.st_uid != ::geteuid() && !(demands.root_may_own && info.st_uid == 0)) return Refusal::kOtherOwner;
  if (demands.private_to_owner && (info.st_mode & (S_IRGRP | S_IROTH)) != 0) return Refusal::kReadableByOthers;
  // A private file must not be writable by others either: mode 0640 is refused above, 0620 here.
  if ((demands.private_to_owner || demands.unchangeable_by_others) && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Refusal::kWritableByOthers;
  }
  return Refusal::kNone;
}

bool MoveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  // These two errors mean that the kernel or file system lacks the flag; others, EEXIST included,
  // are final.
  if (errno != EINVAL && errno != ENOSYS) return false;
  if (::link(from.c_str(), to.c_str()) != 0) return false;
  ::unlink(from.c_str());
  return true;
}

}  // namespace Velarn::Core::Files
