// The device state files of the host session: per relay, a token file named by the digest of the
// relay's WebSocket address, a lock file beside it that guards the registration handshake, and a
// previous-token file that an earlier installation may have left. Files are owner-only (0600) in an
// owner-only (0700) directory; the token is replaced by renaming a complete temporary file over it.
//
// Failures raise IoError with the system's reason.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Velarn::Core::DeviceState {

// The longest device token kept; a state file holds nothing else, so no longer file is read either.
inline constexpr std::size_t kMaxTokenBytes = 4096;

// Whether a token the relay sent may replace the stored one: present, not empty and not longer than a
// state file may be. The token is the device's identity, so a bad reply never costs the stored one.
bool UsableToken(const std::optional<std::string>& token);

// The SHA-256 digest of the WebSocket address text, 64 upper-case hexadecimal digits.
std::string Digest(std::string_view websocket_address);

// `directory`/DIGEST followed by the state-file suffix.
std::string StatePath(const std::string& directory, std::string_view websocket_address);

// The per-user directory under the machine-wide root: root/login-name. Never created by this
// program.
std::string MachineDirectory(std::string_view machine_root, std::string_view login_name);

// $XDG_DATA_HOME (or ~/.local/share)/velarn/devices. Reading it creates nothing.
std::string UserDirectory();

// The current user's login name from the password database; empty when it has none.
std::string LoginName();

// Whether `path` is a directory (not a link to one) that only root or this user can change: owned by root or
// the effective user and writable by neither group nor others. The token of a directory that anyone else could
// write is never trusted.
bool TrustedDirectory(const std::string& path);
bool FileExists(const std::string& path);

// Creates `directory` with any missing parents and sets its mode to 0700.
void PrepareDirectory(const std::string& directory);

// The whole text of `path`, or nullopt when there is no such file. The file must be a regular file (never
// followed through a link, never waited on like a FIFO), owned by this user (or by root, when
// `root_may_own`: the machine directory), readable by its owner only, and at most kMaxTokenBytes long;
// anything else raises IoError with a text of its own.
std::optional<std::string> ReadText(const std::string& path, bool root_may_own = false);

// Writes `token` through state_path + temporary suffix (0600, synced) and renames it over the state
// file; then deletes the previous-token file.
void WriteToken(const std::string& state_path, std::string_view token);

// An exclusive lock on state_path + lock suffix, held while the object lives.
class RelayLock {
 public:
  // The lock, or nullopt while another holder has it. Other failures raise IoError.
  static std::optional<RelayLock> TryTake(const std::string& state_path);

  RelayLock(RelayLock&& other) noexcept;
  RelayLock& operator=(RelayLock&& other) noexcept;
  RelayLock(const RelayLock&) = delete;
  RelayLock& operator=(const RelayLock&) = delete;
  ~RelayLock();

 private:
  explicit RelayLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace Velarn::Core::DeviceState
