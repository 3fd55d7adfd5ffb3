// What only the application can do for the page: its keyring and preferences, its file picker, the
// status plug-in's save panel, the file manager and the URL launcher. The page bridge turns the page's
// calls into these; the application implements them with GTK and the status plug-in, the loopback bridge
// program with stand-ins that its tests answer.
//
// Threading: ReadLogin and SaveLogin run on a worker thread; everything else on the dispatcher's thread,
// and every `done` is called there, exactly once, later than the call that started it.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>

namespace Velarn::App {

class Preferences;

struct PickedFile {
  std::string path;
  // The name the picker reports for it.
  std::string name;
};

class IShellServices {
 public:
  virtual ~IShellServices() = default;

  // The relay the page starts with when none is remembered.
  [[nodiscard]] virtual std::string BuiltInRelay() const = 0;
  virtual Preferences& Prefs() = 0;

  // The keyring item of `key`: its text, or nullopt when there is none. Raise InvalidOperationError with
  // the keyring's status.
  virtual std::optional<std::string> ReadLogin(const std::string& key) = 0;
  // Stores `value` under `key`, or deletes the item for nullopt.
  virtual void SaveLogin(const std::string& key, const std::optional<std::string>& value) = 0;

  // Lets the user pick one file to send; nullopt when the user picked nothing.
  virtual void PickFile(std::function<void(std::optional<PickedFile>, std::exception_ptr)> done) = 0;
  // Asks the user where to save a file proposed as `name`; nullopt when the user cancelled.
  virtual void SaveFile(std::string name,
                        std::function<void(std::optional<std::string>, std::exception_ptr)> done) = 0;
  // Shows the file at `path` in the file manager; never opens it.
  virtual void RevealFile(std::string path, std::function<void(std::exception_ptr)> done) = 0;
  // Hands `uri` (already checked) to the system's URL launcher; `done` gets whether it was opened.
  virtual void OpenLink(std::string uri, std::function<void(bool)> done) = 0;
  // Makes sure that the status item exists (the page's first render asks for it). Raises its failure.
  virtual void EnsureStatusBar() = 0;
};

}  // namespace Velarn::App
