/*
 * Keeps string preferences in a JSON object that is read from disk afresh for each call, with no
 * copy held in memory. Get treats an unreadable file as one without values. Set and Remove go
 * through Change, which loads the object, edits one key and writes the whole object to a temporary
 * file that takes the old one's place. Failures on that write path become an IoError in Fail,
 * which takes the reason from errno.
 */
#include "app/preferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "app/app_texts.h"
#include "core/base/errors.h"

namespace Velarn::App {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// Far more than a few addresses need; a larger file is not ours.
constexpr std::size_t kMaxFileBytes = 64 * 1024;

[[noreturn]] void Fail(const std::string& what) {
  throw Core::IoError(std::string(kPreferencesFailedText) + what + ": " + std::strerror(errno) + ".");
}

// Owns one file descriptor and closes it on every way out, exceptions included; a negative one,
// from a failed open, is left alone.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  [[nodiscard]] int get() const { return fd_; }

 private:
  int fd_;
};

// The stored object; empty when the file is missing, unreadable or not a JSON object of ours.
json::object ReadObject(const fs::path& file) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer, and O_NOFOLLOW makes it fail
  // when the file itself is a symbolic link.
  const Descriptor fd(open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return {};
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      static_cast<std::size_t>(info.st_size) > kMaxFileBytes) {
    return {};
  }
  std::string text(static_cast<std::size_t>(info.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = read(fd.get(), text.data() + done, text.size() - done);
    // Zero here means the file shrank after fstat; a partial text is dropped, not parsed.
    if (n <= 0) return {};
    done += static_cast<std::size_t>(n);
  }
  boost::system::error_code error;
  json::value value = json::parse(text, error);
  if (error || !value.is_object()) return {};
  return std::move(value.as_object());
}

// Makes `directory` (and a missing parent) private to the user; an existing one must be a real directory.
void EnsureDirectory(const fs::path& directory) {
  if (mkdir(directory.c_str(), 0700) == 0) return;
  // Only one missing level above is made: for /home/ann/.config/velarn, .config is created if
  // needed, but a missing /home/ann is an error.
  if (errno == ENOENT) {
    const auto parent = directory.parent_path();
    if (parent != directory && mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST) {
      Fail("its folder could not be made");
    }
    if (mkdir(directory.c_str(), 0700) == 0) return;
  }
  if (errno != EEXIST) Fail("its folder could not be made");
  struct stat info {};
  // lstat does not follow links, so a symbolic link to a folder is refused too.
  if (lstat(directory.c_str(), &info) != 0) Fail("its folder cannot be reached");
  if (!S_ISDIR(info.st_mode)) {
    // The lstat succeeded, so errno must be set by hand for Fail to give the right reason.
    errno = ENOTDIR;
    Fail("its folder is not a folder");
  }
}

void WriteAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Fail("the file could not be written");
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

Preferences::Preferences(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path Preferences::DefaultFile() {
  fs::path base;
  if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && fs::path(config).is_absolute()) {
    base = config;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = fs::path(home) / ".config";
  } else {
    base = "/tmp";
  }
  return base / "velarn" / "preferences.json";
}

std::optional<std::string> Preferences::Get(std::string_view key) const {
  const json::object object = ReadObject(file_);
  const auto* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string(value->as_string());
}

void Preferences::Set(std::string_view key, std::string_view value) { Change(key, value); }

void Preferences::Remove(std::string_view key) { Change(key, std::nullopt); }

void Preferences::Change(std::string_view key, const std::optional<std::string_view>& value) {
  json::object object = ReadObject(file_);
  if (value) {
    object[key] = *value;
  } else {
    // Removing an absent key writes nothing and makes no folder.
    if (!object.contains(key)) return;
    object.erase(key);
  }
  const fs::path directory = file_.parent_path();
  EnsureDirectory(directory);
  // The temporary file sits beside the target because rename cannot cross file systems; mkostemp
  // replaces the six X's in place, so temp then holds the real name.
  std::string temp = (directory / (file_.filename().string() + ".XXXXXX")).string();
  // mkstemp makes the file 0600.
  const Descriptor fd(mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) Fail("the file could not be made");
  try {
    WriteAll(fd.get(), json::serialize(object));
    // Flushed before the rename, so the final name does not come to stand for data that never
    // reached the disk.
    if (fsync(fd.get()) != 0) Fail("the file could not be written");
    if (rename(temp.c_str(), file_.c_str()) != 0) Fail("the file could not be replaced");
  } catch (...) {
    unlink(temp.c_str());
    throw;
  }
}

}  // namespace Velarn::App
