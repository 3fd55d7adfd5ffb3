// File reading and writing shared by the two command-line tools. They write only the path they are
// given, create it new (never through a symbolic link, never over an existing file) and owner-only,
// and remove what they wrote when they fail.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <string>

namespace Velarn::Platform::Tools {

// Exit codes: 0 success, 1 the work failed, 2 the argument words were wrong.
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;

namespace Detail {

// Writes all of `bytes` to `fd`.
inline bool WriteAll(int fd, const std::uint8_t* bytes, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = write(fd, bytes + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Creates `path` new and owner-only, lets `fill` write it, and removes it again when that fails.
template <typename Fill>
bool CreateNewFile(const std::string& path, Fill fill) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = fill(fd);
  const int error = errno;
  if (close(fd) != 0) ok = false;
  if (!ok) unlink(path.c_str());
  errno = ok ? 0 : error;
  return ok;
}

}  // namespace Detail

inline bool WriteNewFile(const std::string& path, std::span<const std::uint8_t> bytes) {
  return Detail::CreateNewFile(
      path, [&](int fd) { return Detail::WriteAll(fd, bytes.data(), bytes.size()); });
}

// Copies the first `size` bytes of the file open at `from` into a new file at `path`. The kernel
// copies from file to file (sharing the blocks where the file system can); nothing passes through
// this process's memory unless the kernel cannot copy between these files.
inline bool CopyToNewFile(int from, std::size_t size, const std::string& path) {
  return Detail::CreateNewFile(path, [&](int to) {
    loff_t offset = 0;
    while (static_cast<std::size_t>(offset) < size) {
      const ssize_t n = copy_file_range(from, &offset, to, nullptr,
                                        size - static_cast<std::size_t>(offset), 0);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      if (n == 0 || (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)) {
        if (n == 0) errno = EIO;  // the file ended before its size
        return false;
      }
      // Files the kernel cannot copy between: through a buffer.
      std::uint8_t buffer[16384];
      while (static_cast<std::size_t>(offset) < size) {
        const ssize_t got = pread(from, buffer, sizeof buffer, offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          if (got == 0) errno = EIO;
          return false;
        }
        if (!Detail::WriteAll(to, buffer, static_cast<std::size_t>(got))) return false;
        offset += got;
      }
    }
    return true;
  });
}

// A file's bytes, mapped read-only rather than copied: the pages come straight from the page cache,
// only those read are ever touched, and none of them is written. The file stays open.
class MappedFile {
 public:
  // False when the file cannot be opened or mapped (errno tells why).
  bool Open(const std::string& path) {
    fd_ = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) return false;
    struct stat info {};
    if (fstat(fd_, &info) != 0) return false;
    if (info.st_size > 0) {
      void* data = mmap(nullptr, static_cast<std::size_t>(info.st_size), PROT_READ, MAP_PRIVATE, fd_, 0);
      if (data == MAP_FAILED) return false;
      data_ = static_cast<const std::uint8_t*>(data);
      size_ = static_cast<std::size_t>(info.st_size);
    }
    return true;
  }
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (data_) munmap(const_cast<std::uint8_t*>(data_), size_);
    if (fd_ >= 0) close(fd_);
  }
  [[nodiscard]] std::span<const std::uint8_t> Bytes() const { return {data_, size_}; }
  [[nodiscard]] int Fd() const { return fd_; }

 private:
  int fd_ = -1;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// A whole decimal number within [low, high], or false.
inline bool ParseNumber(const std::string& text, int low, int high, int& value) {
  if (text.empty() || text.size() > 9) return false;
  int result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  if (result < low || result > high) return false;
  value = result;
  return true;
}

}  // namespace Velarn::Platform::Tools
