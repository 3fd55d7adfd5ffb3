// The shell's services in the application: the keyring through the status plug-in, the preferences file,
// GTK's file picker, the status plug-in's save panel, the desktop's file manager and URL launcher, and
// the main loop as the dispatcher. Main thread, except the keyring calls (worker threads).
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

#include "app/bridge/dispatcher.h"
#include "app/bridge/shell_services.h"
#include "app/preferences.h"

namespace Velarn::App {

class MainLoopDispatcher final : public IDispatcher {
 public:
  void Post(std::function<void()> work) override;
};

class GtkShell final : public IShellServices {
 public:
  // `window` is the parent of the file picker (may change, read at each use); `ensure_status_bar` creates
  // the status item when there is none.
  GtkShell(std::string built_in_relay, std::function<GtkWindow*()> window, std::function<void()> ensure_status_bar);

  [[nodiscard]] std::string BuiltInRelay() const override { return built_in_relay_; }
  Preferences& Prefs() override { return prefs_; }
  std::optional<std::string> ReadLogin(const std::string& key) override;
  void SaveLogin(const std::string& key, const std::optional<std::string>& value) override;
  void PickFile(std::function<void(std::optional<PickedFile>, std::exception_ptr)> done) override;
  void SaveFile(std::string name, std::function<void(std::optional<std::string>, std::exception_ptr)> done) override;
  void RevealFile(std::string path, std::function<void(std::exception_ptr)> done) override;
  void OpenLink(std::string uri, std::function<void(bool)> done) override;
  void EnsureStatusBar() override;

 private:
  const std::string built_in_relay_;
  const std::function<GtkWindow*()> window_;
  const std::function<void()> ensure_status_bar_;
  Preferences prefs_;
};

// Opens `uri` with the desktop's default handler; `done` gets whether that worked.
void LaunchUri(const std::string& uri, std::function<void(bool)> done);

}  // namespace Velarn::App
