/*
 * Finds, checks, reads and replaces the per-relay token file, and guards it with a lock file
 * beside it. StatePath builds the path from a directory and the address digest; ReadText,
 * WriteToken and RelayLock::TryTake then work on that path. ReadText and WriteToken do not take
 * the lock themselves, so a caller that needs exclusion must hold a RelayLock around them. System
 * failures become IoError through ThrowIo, and files of the wrong kind, owner or mode through
 * Refuse.
 */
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
#include "core/base/files.h"
#include "core/base/ids.h"
#include "core/host/agent_texts.h"

namespace Velarn::Core::DeviceState {

namespace fs = std::filesystem;
using Files::Descriptor;

namespace {

[[noreturn]] void ThrowIo(const std::string& what, int error) {
  throw IoError(what + ": " + std::strerror(error));
}

// write may accept only part of the data, so the loop drops what was taken and goes on with the
// rest. An interrupted call is repeated with the same data.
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
  // The limit is inclusive and matches ReadText: a token of exactly 4096 bytes can be stored and
  // read back, one of 4097 cannot.
  return token && !token->empty() && token->size() <= kMaxTokenBytes;
}

std::string Digest(std::string_view websocket_address) { return Sha256Hex(websocket_address); }

std::string StatePath(const std::string& directory, std::string_view websocket_address) {
  // The digest gives a file name of fixed length without slashes, whatever the address contains.
  // It is taken over the exact text, so two spellings of one address would lead to two files.
  return (fs::path(directory) / (Digest(websocket_address) + std::string(AgentTexts::kStateSuffix)))
      .string();
}

std::string MachineDirectory(std::string_view machine_root, std::string_view login_name) {
  // The name must be a single relative component: joining an absolute path would replace the root
  // instead of extending it.
  return (fs::path(machine_root) / login_name).string();
}

namespace {
std::string HomeDirectory() {
  // A relative or unset HOME falls through to the password database entry of the effective user,
  // and then to "/".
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
    // pw_name points into the local buffer, so it is copied into the returned string before the
    // buffer goes away.
    return result->pw_name;
  }
  return {};
}

bool TrustedDirectory(const std::string& path) {
  struct stat st {};
  // lstat looks at the link itself, so a link to a directory fails the S_ISDIR test.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const bool owner = st.st_uid == 0 || st.st_uid == ::geteuid();
  // Mode 0755 passes; 0775 fails on the group's write bit.
  return owner && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool FileExists(const std::string& path) {
  std::error_code ec;
  // With the error code overload, a path that cannot be examined counts as absent instead of
  // raising an error.
  return fs::exists(path, ec);
}

void PrepareDirectory(const std::string& directory) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) throw IoError("Cannot create " + directory + ": " + ec.message());
  // This also tightens a directory that existed before. Only the last component gets 0700; parents
  // created on the way keep the default mode.
  if (::chmod(directory.c_str(), S_IRWXU) != 0)
    ThrowIo("Cannot set the mode of " + directory, errno);
}

namespace {
// Raises the refusal's own text, if there is one.
void Refuse(Files::Refusal refusal, const std::string& path) {
  // kNone returns normally, so callers can pass the result of Files::Check straight in and carry
  // on.
  switch (refusal) {
    case Files::Refusal::kNone:
      return;
    case Files::Refusal::kNotRegular:
      throw IoError(std::string(AgentTexts::kStateNotRegular) + path);
    case Files::Refusal::kOtherOwner:
      throw IoError(std::string(AgentTexts::kStateOtherOwner) + path);
    case Files::Refusal::kReadableByOthers:
    case Files::Refusal::kWritableByOthers:
      throw IoError(std::string(AgentTexts::kStateOpenToOthers) + path);
  }
}
}  // namespace

std::optional<std::string> ReadText(const std::string& path, bool root_may_own) {
  auto fd = Files::OpenToRead(path);
  if (fd.Get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    if (errno == ELOOP) Refuse(Files::Refusal::kNotRegular, path);
    ThrowIo("Cannot read " + path, errno);
  }
  // The check uses the open descriptor, not the path, so the file examined is the very file read
  // below, even if the path is replaced in between.
  Refuse(Files::Check(fd.Get(), {.root_may_own = root_may_own, .private_to_owner = true}), path);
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
    // Tested after each chunk, so an oversized file is given up early instead of being read whole.
    if (text.size() > kMaxTokenBytes) throw IoError(std::string(AgentTexts::kStateTooLarge) + path);
  }
  return text;
}

// The order matters: until the rename, a failure leaves the old state file untouched, and the
// previous-token file goes only once the new token is in place. The token's length is not checked
// here; UsableToken does that.
void WriteToken(const std::string& state_path, std::string_view token) {
  const auto temporary = state_path + std::string(AgentTexts::kTemporarySuffix);
  {
    // O_NOFOLLOW: a planted link must not redirect the token. The mode of open() applies only when
    // the file is created, so a stale temporary file is set back to 0600 before the token goes in.
    Descriptor fd(::open(temporary.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK,
                         S_IRUSR | S_IWUSR));
    if (fd.Get() < 0) {
      // With O_NOFOLLOW, open reports a link in the last component as ELOOP.
      if (errno == ELOOP) Refuse(Files::Refusal::kNotRegular, temporary);
      ThrowIo("Cannot write " + temporary, errno);
    }
    Refuse(Files::Check(fd.Get(), {}), temporary);
    if (::fchmod(fd.Get(), S_IRUSR | S_IWUSR) != 0)
      ThrowIo("Cannot set the mode of " + temporary, errno);
    WriteAll(fd.Get(), token, temporary);
    // On disk before the rename, so a crash never leaves an empty state file behind.
    if (::fsync(fd.Get()) != 0) ThrowIo("Cannot write " + temporary, errno);
    // Closed by hand because a destructor could not report the error; Release gives up ownership
    // first, so the descriptor is not closed twice.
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
  // A missing file is the ordinary case and no error.
  if (::unlink(previous.c_str()) != 0 && errno != ENOENT)
    ThrowIo("Cannot delete " + previous, errno);
}

// This class never deletes the lock file. If it were unlinked while held, another process could
// create and lock a new file under the same name, and both would believe they hold the lock.
std::optional<RelayLock> RelayLock::TryTake(const std::string& state_path) {
  const auto path = state_path + std::string(AgentTexts::kLockSuffix);
  Descriptor fd(
      ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, S_IRUSR | S_IWUSR));
  if (fd.Get() < 0) {
    if (errno == ELOOP) Refuse(Files::Refusal::kNotRegular, path);
    ThrowIo("Cannot open " + path, errno);
  }
  // Only a regular file is locked; its owner does not matter, as nothing is read from it.
  if (Files::Check(fd.Get(), {}) == Files::Refusal::kNotRegular)
    Refuse(Files::Refusal::kNotRegular, path);
  // flock, not fcntl: its lock belongs to this open file, so it also excludes a second open in this
  // process.
  while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::nullopt;
    ThrowIo("Cannot lock " + path, errno);
  }
  return RelayLock(fd.Release());
}

// The source is left with -1, so its destructor does not close the descriptor and drop the lock.
RelayLock::RelayLock(RelayLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RelayLock& RelayLock::operator=(RelayLock&& other) noexcept {
  if (this != &other) {
    // Closing the descriptor releases the lock this object held until now.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

RelayLock::~RelayLock() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace Velarn::Core::DeviceState
