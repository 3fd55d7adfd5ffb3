// The application object: it makes the one window (title, size, limits) with the page, holds the status
// bar from the window's creation to its destruction, answers the URLs the desktop opens, and quits in
// order (the host session first, bounded in time) from the status menu, a termination signal or the
// window's close when no status item can bring it back.
//
// Threading: main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/desktop_status_bar.h"
#include "app/shell/gtk_shell.h"

namespace Velarn::App {

class CoreHost;
class MainPage;

struct AppOptions {
  // The relay of the page and of the release check; the built-in one unless the user names another.
  std::string relay;
  // WebKitWebDriver may drive the window (tests only).
  bool automation = false;
};

class App final : public StatusBarHost {
 public:
  App(GtkApplication* application, CoreHost& core, AppOptions options);
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App() override;

  // The window: made on the first call, brought forward on later ones.
  void Activate();
  // The desktop asks the application to open these URLs. True when one was the show-window URL.
  bool OpenUrls(const std::vector<std::optional<std::string>>& urls);
  // The status bar, made when there is none. Raises what its construction raises.
  DesktopStatusBar& EnsureStatusBar();
  // A termination signal: quit in order, ending the process even when the session does not end.
  void Terminate();
  // After the main loop: the window goes (and with it the status bar).
  void Close();

  // StatusBarHost
  Line StatusLine() override;
  void Disconnect(std::function<void(std::exception_ptr)> done) override;
  std::function<void()> CheckRelease(std::string relay,
                                     std::function<void(std::optional<std::string>, std::exception_ptr)> done) override;
  std::string ReleaseRelay() override { return options_.relay; }
  void QuitApplication() override;
  void OpenUrl(const std::string& url) override;
  void ShowAlert(const std::string& title, const std::string& message, bool download) override;
  void Trace(const std::string& line) override;

 private:
  GtkWindow* CreateWindow();
  void OnCreated();
  void OnDestroying();
  void QuitWithoutStatusBar(bool forced);

  // The status bar stands first: it goes before the rest of the application.
  std::unique_ptr<DesktopStatusBar> status_bar_;
  CoreHost& core_;
  GtkApplication* application_;
  const AppOptions options_;
  MainLoopDispatcher dispatcher_;
  GtkShell shell_;
  WebKitWebContext* context_ = nullptr;
  GtkWindow* window_ = nullptr;
  std::unique_ptr<MainPage> page_;
  std::shared_ptr<QuitRequest> quit_;
  bool closing_ = false;
};

}  // namespace Velarn::App
