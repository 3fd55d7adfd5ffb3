/*
 * Makes the program start at login by keeping a desktop entry in the user's autostart directory.
 * Register quotes the program's path, creates the directory and puts a complete file in place by
 * renaming a temporary one; Unregister deletes it. Status keeps no state of its own but reads the
 * file each time, so edits made by the user or a desktop tool are honoured. Failures come back as
 * a result with a message that names the path and the system error.
 */
#include "status/login_item.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "status/status_texts.h"

namespace Velarn::Status {
namespace {

// Gives, for example, "Cannot create /home/u/.config/autostart: Permission denied".
std::string Describe(std::string_view what, const std::string& path, int error) {
  std::string text(what);
  text.append(" ").append(path).append(": ").append(std::generic_category().message(error));
  return text;
}

// Strict check: besides malformed bytes it refuses overlong forms, surrogates and values above
// U+10FFFF. The lead byte sets how many continuation bytes follow and the smallest value that
// needs that length.
bool IsValidUtf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    char32_t min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      min = 0x10000;
    } else {
      return false;
    }
    // The sequence's last byte would be at i + extra, so a character cut off at the end of the
    // text is refused before it is read.
    if (i + extra >= text.size()) return false;
    // Keeps the lead byte's payload bits: five, four or three for one, two or three extra bytes.
    // E2 82 AC starts with 2, becomes 0x82 and ends as 0x20AC.
    char32_t code = c & (0x3F >> extra);
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // C0 80 decodes to 0, below the two-byte minimum of 0x80, and is refused here as overlong.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

// Creates `directory` and any missing parents, new ones owner-only.
int MakeDirectories(const std::string& directory) {
  std::string partial;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 skips the leading slash, so /home/u/.config is tried as /home,
    // /home/u and then the whole path.
    pos = directory.find('/', pos + 1);
    partial = directory.substr(0, pos);
    if (partial.empty()) continue;
    if (mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) return errno;
  }
  struct stat info {};
  // EEXIST is also what mkdir reports for a plain file of that name, so the final path is checked
  // to be a directory.
  if (stat(directory.c_str(), &info) != 0) return errno;
  return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t written = write(fd, data.data(), data.size());
    if (written < 0) {
      // A signal interrupted the call before anything was written, so the same data is tried
      // again; a short write instead continues with the rest.
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// Carriage returns count as blanks, so a file with CRLF line ends parses the same way.
std::string Trim(std::string_view text) {
  const auto begin = text.find_first_not_of(" \t\r");
  if (begin == std::string_view::npos) return {};
  const auto end = text.find_last_not_of(" \t\r");
  return std::string(text.substr(begin, end - begin + 1));
}

}  // namespace

std::string AutostartDirectory(const char* xdg_config_home, const char* home) {
  std::string base;
  // A relative or empty XDG_CONFIG_HOME is ignored in favour of ~/.config, as the base directory
  // rules ask.
  if (xdg_config_home != nullptr && xdg_config_home[0] == '/') {
    base = xdg_config_home;
  } else {
    base = home != nullptr ? home : "";
    base.append("/.config");
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  return base + "/autostart";
}

// Turns a path into a quoted Exec value, or nothing when it is empty, not UTF-8 or holds a control
// character. For example, /opt/a$b becomes "/opt/a\\$b" with two backslashes, one backslash in the
// path becomes four, and 100% becomes 100%%.
std::optional<std::string> QuoteExecArgument(std::string_view path) {
  if (path.empty() || !IsValidUtf8(path)) return std::nullopt;
  // Two layers: the quoting rule puts a backslash before ", `, $ and \, and the string-value rule
  // then doubles every backslash. `%` would start a field code.
  std::string value = "\"";
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return std::nullopt;
    switch (c) {
      case '"':
      case '`':
      case '$':
        value.append("\\\\").push_back(c);
        break;
      case '\\':
        value.append("\\\\\\\\");
        break;
      case '%':
        value.append("%%");
        break;
      default:
        value.push_back(c);
    }
  }
  value.push_back('"');
  return value;
}

bool IsEnabledEntry(std::string_view contents) {
  std::istringstream lines{std::string(contents)};
  std::string line;
  bool in_entry = false;
  bool seen_entry = false;
  while (std::getline(lines, line)) {
    const std::string trimmed = Trim(line);
    if (trimmed.empty() || trimmed[0] == '#') continue;
    if (trimmed[0] == '[') {
      // Only keys of this group count, so a Hidden=true under an action group further down has no
      // effect.
      in_entry = trimmed == "[Desktop Entry]";
      seen_entry = seen_entry || in_entry;
      continue;
    }
    if (!in_entry) continue;
    const auto equals = trimmed.find('=');
    if (equals == std::string::npos) continue;
    const std::string key = Trim(std::string_view(trimmed).substr(0, equals));
    const std::string value = Trim(std::string_view(trimmed).substr(equals + 1));
    // A single disabling key settles it, whatever follows; without one, the group's presence is
    // enough to count as enabled.
    if (key == "Hidden" && value == "true") return false;
    if (key == "X-GNOME-Autostart-enabled" && value == "false") return false;
  }
  return seen_entry;
}

std::string ProgramPath(std::string_view link_target) {
  // Linux appends this mark to the /proc/self/exe link once the running file was unlinked or
  // replaced, as in an update. Removing it gives the path where the new program lies.
  constexpr std::string_view kDeletedMark = " (deleted)";
  if (link_target.ends_with(kDeletedMark)) link_target.remove_suffix(kDeletedMark.size());
  return std::string(link_target);
}

AutostartEntry::AutostartEntry(std::string directory, std::string exec_path)
    : directory_(std::move(directory)),
      exec_path_(std::move(exec_path)),
      path_(directory_ + "/" + std::string(kAutostartFileName)) {}

LoginItemStatus AutostartEntry::Status() const {
  std::ifstream file(path_, std::ios::binary);
  // A file that cannot be opened, for whatever reason, counts as not registered.
  if (!file) return LoginItemStatus::kNotRegistered;
  std::ostringstream contents;
  contents << file.rdbuf();
  return IsEnabledEntry(contents.str()) ? LoginItemStatus::kEnabled
                                        : LoginItemStatus::kNotRegistered;
}

LoginItemResult AutostartEntry::Register() {
  // Checked before anything is touched on disk, so a path that cannot be quoted leaves no
  // directory or file behind.
  const std::optional<std::string> exec = QuoteExecArgument(exec_path_);
  if (!exec)
    return {false, "The program's path cannot be written into an autostart entry: " + exec_path_};
  if (const int error = MakeDirectories(directory_); error != 0) {
    return {false, Describe("Cannot create", directory_, error)};
  }
  std::string contents = "[Desktop Entry]\nType=Application\nName=";
  contents.append(kProductName).append("\nExec=").append(*exec);
  contents.append("\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");

  // The temporary file is in the target directory because rename is atomic only within one file
  // system; a reader sees the old entry or the whole new one.
  std::string temp = directory_ + "/." + std::string(kAutostartFileName) + ".XXXXXX";
  std::vector<char> name(temp.begin(), temp.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());  // owner-only from the start
  if (fd < 0) return {false, Describe("Cannot write", directory_, errno)};
  temp.assign(name.data());
  int error = WriteAll(fd, contents);
  // The data is flushed before the rename, so a crash should not leave the final name on an empty
  // file. Each step keeps the first error, and the descriptor is closed in any case.
  if (error == 0 && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && rename(temp.c_str(), path_.c_str()) != 0) error = errno;
  if (error != 0) {
    // Removes the temporary file after a failure; an earlier entry stays as it was.
    unlink(temp.c_str());
    return {false, Describe("Cannot write", path_, error)};
  }
  return {};
}

LoginItemResult AutostartEntry::Unregister() {
  // A missing file is already the wanted outcome, so unregistering twice succeeds.
  if (unlink(path_.c_str()) != 0 && errno != ENOENT) {
    return {false, Describe("Cannot remove", path_, errno)};
  }
  return {};
}

}  // namespace Velarn::Status
