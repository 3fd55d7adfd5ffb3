#include "core/host/device_state.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include "core/base/errors.h"
#include "core/base/ids.h"
#include "core/host/agent_texts.h"

namespace Velarn::Core::DeviceState {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void ThrowIo(const std::string& what, int error) {
  throw IoError(what + ": " + std::strerror(error));
}

// Closes a descriptor on every way out.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  [[nodiscard]] int Get() const { return fd_; }
  int Release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

void WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const auto written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      ThrowIo("Cannot write " + path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
}

}  // namespace

bool UsableToken(const std::optional<std::string>& token) {
  return token && !token->empty() && token->size() <= kMaxTokenBytes;
}

std::string Digest(std::string_view websocket_address) { return Sha256Hex(websocket_address); }

std::string StatePath(const std::string& directory, std::string_view websocket_address) {
  return (fs::path(directory) / (Digest(websocket_address) + std::string(AgentTexts::kStateSuffix)))
      .string();
}

std::string MachineDirectory(std::string_view machine_root, std::string_view login_name) {
  return (fs::path(machine_root) / login_name).string();
}

namespace {
std::string HomeDirectory() {
  if (const char* home = std::getenv("HOME"); home && *home == '/') return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
      result->pw_dir) {
    return result->pw_dir;
  }
  return "/";
}
}  // namespace

std::string UserDirectory() {
  fs::path base;
  // The XDG rule: a relative XDG_DATA_HOME is invalid and ignored.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') {
    base = data;
  } else {
    base = fs::path(HomeDirectory()) / ".local" / "share";
  }
  return (base / AgentTexts::kApplicationFolder / AgentTexts::kDevicesFolder).string();
}

std::string LoginName() {
  // From the password database, never from the environment: the name becomes part of a path.
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* result = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result &&
      result->pw_name) {
    return result->pw_name;
  }
  return {};
}

bool TrustedDirectory(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const bool owner = st.st_uid == 0 || st.st_uid == ::geteuid();
  return owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

void PrepareDirectory(const std::string& directory) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) throw IoError("Cannot create " + directory + ": " + ec.message());
  if (::chmod(directory.c_str(), S_IRWXU) != 0)
    ThrowIo("Cannot set the mode of " + directory, errno);
}

std::optional<std::string> ReadText(const std::string& path) {
  Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.Get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    ThrowIo("Cannot read " + path, errno);
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    const auto count = ::read(fd.Get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      ThrowIo("Cannot read " + path, errno);
    }
    if (count == 0) break;
    text.append(buffer, static_cast<std::size_t>(count));
  }
  return text;
}

void WriteToken(const std::string& state_path, std::string_view token) {
  const auto temporary = state_path + std::string(AgentTexts::kTemporarySuffix);
  {
    // O_NOFOLLOW: a planted link must not redirect the token. The mode of open() applies only when
    // the file is created, so a stale temporary file is set back to 0600 before the token goes in.
    Descriptor fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                         S_IRUSR | S_IWUSR));
    if (fd.Get() < 0) ThrowIo("Cannot write " + temporary, errno);
    if (::fchmod(fd.Get(), S_IRUSR | S_IWUSR) != 0)
      ThrowIo("Cannot set the mode of " + temporary, errno);
    WriteAll(fd.Get(), token, temporary);
    // On disk before the rename, so a crash never leaves an empty state file behind.
    if (::fsync(fd.Get()) != 0) ThrowIo("Cannot write " + temporary, errno);
    if (::close(fd.Release()) != 0) ThrowIo("Cannot write " + temporary, errno);
  }
  if (::rename(temporary.c_str(), state_path.c_str()) != 0)
    ThrowIo("Cannot replace " + state_path, errno);
  const auto directory = fs::path(state_path).parent_path().string();
  if (Descriptor dir(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      dir.Get() >= 0) {
    ::fsync(dir.Get());  // makes the rename itself durable; a failure here loses nothing already
                         // written
  }
  const auto previous = state_path + std::string(AgentTexts::kPreviousTokenSuffix);
  if (::unlink(previous.c_str()) != 0 && errno != ENOENT)
    ThrowIo("Cannot delete " + previous, errno);
}

std::optional<RelayLock> RelayLock::TryTake(const std::string& state_path) {
  const auto path = state_path + std::string(AgentTexts::kLockSuffix);
  Descriptor fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, S_IRUSR | S_IWUSR));
  if (fd.Get() < 0) ThrowIo("Cannot open " + path, errno);
  // flock, not fcntl: its lock belongs to this open file, so it also excludes a second open in this
  // process.
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;
    ThrowIo("Cannot lock " + path, errno);
  }
  return RelayLock(fd.Release());
}

RelayLock::RelayLock(RelayLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RelayLock& RelayLock::operator=(RelayLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

RelayLock::~RelayLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace Velarn::Core::DeviceState
