// The application's preferences: a few text values in one small JSON file under the user's
// configuration folder ($XDG_CONFIG_HOME/velarn/, made 0700). The file is 0600 and replaced atomically
// (a new file renamed over the old), so a failed write leaves the previous values as they were.
//
// Threading: used on the main thread; every call reads or writes the file itself, so two windows or two
// runs always see the latest values.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Velarn::App {

class Preferences {
 public:
  explicit Preferences(std::filesystem::path file);

  // $XDG_CONFIG_HOME/velarn/preferences.json, with ~/.config when the variable is unset or relative.
  static std::filesystem::path DefaultFile();

  // The text stored under `key`; nullopt when there is none or the file cannot be read as preferences.
  [[nodiscard]] std::optional<std::string> Get(std::string_view key) const;
  // Raise IoError (its message names what failed) when the file cannot be written.
  void Set(std::string_view key, std::string_view value);
  void Remove(std::string_view key);

  [[nodiscard]] const std::filesystem::path& File() const { return file_; }

 private:
  void Change(std::string_view key, const std::optional<std::string_view>& value);

  std::filesystem::path file_;
};

}  // namespace Velarn::App
