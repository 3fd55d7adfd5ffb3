// The launch-at-login switch: an XDG autostart entry for the application. Enabled means the entry
// exists and is not hidden or switched off by the desktop's session settings.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace Velarn::Status {

enum class LoginItemStatus { kNotRegistered, kEnabled, kRequiresApproval };

struct LoginItemResult {
  bool ok = true;
  std::string description;  // why it failed; may be empty
};

// The login item as the status menu sees it. Status() may block on the file system, so the menu
// reads it off the main thread when it opens. Implementations are safe to call from any thread.
class ILoginItem {
 public:
  virtual ~ILoginItem() = default;
  virtual LoginItemStatus Status() const = 0;
  virtual LoginItemResult Register() = 0;
  virtual LoginItemResult Unregister() = 0;
  // Shows where the user approves login items; this desktop never asks for an approval.
  virtual void OpenSettings() = 0;
};

// `$XDG_CONFIG_HOME/autostart`, or `$HOME/.config/autostart` when XDG_CONFIG_HOME is unset, empty
// or relative (as the base-directory rules require). Null arguments count as unset.
std::string AutostartDirectory(const char* xdg_config_home, const char* home);

// One argument of an Exec line, quoted so that the desktop runs exactly `path`: double quotes with
// `"`,
// `` ` ``, `$` and `\` escaped, `%` doubled, and the backslashes escaped once more for the key
// file. None for a path that cannot be written on one line (control characters, invalid UTF-8) or
// is empty.
std::optional<std::string> QuoteExecArgument(std::string_view path);

// Whether an entry's text enables the application: neither `Hidden=true` nor
// `X-GNOME-Autostart-enabled=false` in its [Desktop Entry] group.
bool IsEnabledEntry(std::string_view contents);

// The running program's path from the target of /proc/self/exe: once the file was replaced (a package
// upgrade), the kernel marks the target " (deleted)", while the path itself names the new program.
std::string ProgramPath(std::string_view link_target);

class AutostartEntry final : public ILoginItem {
 public:
  // `directory` is the autostart folder; `exec_path` the program to start at login.
  AutostartEntry(std::string directory, std::string exec_path);

  LoginItemStatus Status() const override;
  // Writes the entry through a 0600 temporary file renamed into place, creating the folder (0700).
  LoginItemResult Register() override;
  LoginItemResult Unregister() override;
  void OpenSettings() override {}

  const std::string& path() const { return path_; }

 private:
  const std::string directory_;
  const std::string exec_path_;
  const std::string path_;
};

}  // namespace Velarn::Status
