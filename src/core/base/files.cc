/*
 * Opens a path for reading and judges the open descriptor rather than the path, so replacing the
 * file between the two steps cannot swap in one that was not checked.
 */
#include "core/base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  // Mode 0620 passes the read test above and is refused here for its group write bit.
  if ((demands.private_to_owner || demands.unchangeable_by_others) && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Refusal::kWritableByOthers;
  }
  return Refusal::kNone;
}

}  // namespace Velarn::Core::Files
