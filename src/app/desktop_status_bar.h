// The application's side of the status plug-in: it loads the plug-in, shows the status item and keeps it
// current with the host session (polled twice a second) and the newest release (checked at start, every
// six hours and on request), shows the alerts that follow, answers the status menu's actions (check for
// updates, open the download page, quit and disconnect; the termination signal arrives as quit) and
// offers the page the plug-in's save panel for received files.
//
// At most one status bar exists at a time; App creates it and disposes it with the window. The plug-in's
// two callbacks are plain functions that live as long as the process, so a late call from the plug-in (a
// save panel closed after the status bar went) always reaches valid code.
//
// Threading: main thread only (the GLib default main context); the plug-in calls back there too. What the
// host answers from other threads is handed to the main thread.
#pragma once

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace Velarn::App {

// What the status bar needs from the rest of the program.
class StatusBarHost {
 public:
  virtual ~StatusBarHost() = default;

  struct Line {
    bool connected = false;
    std::string status;
  };
  // The host session's connection and status line. Any thread.
  virtual Line StatusLine() = 0;
  // Ends the host session; `done` (any thread) gets null or the failure.
  virtual void Disconnect(std::function<void(std::exception_ptr)> done) = 0;
  // Asks `relay` for a newer release; `done` (any thread) gets it, nullopt, or the failure. The returned
  // function cancels the check.
  virtual std::function<void()> CheckRelease(
      std::string relay, std::function<void(std::optional<std::string>, std::exception_ptr)> done) = 0;
  // The relay of the release check.
  virtual std::string ReleaseRelay() = 0;
  // Ends the application (its windows close, then the process).
  virtual void QuitApplication() = 0;
  // Opens `url` with the system's URL launcher; the result is not needed.
  virtual void OpenUrl(const std::string& url) = 0;
  // Shows an alert over the application's window with a dismiss action and, when `download`, an action
  // that opens the download page. Shows nothing while no window can carry it.
  virtual void ShowAlert(const std::string& title, const std::string& message, bool download) = 0;
  // One line of trace output.
  virtual void Trace(const std::string& line) = 0;
};

// One quit in progress. `forced` may be raised while it runs (a termination signal during a quit from
// the menu).
struct QuitRequest {
  bool forced = false;
  bool finished = false;
  unsigned timer = 0;
};

// Ends the host session and then the application, waiting at most `limit` for the session. When the
// session does not end (a failure, or no answer in time), a forced quit (the termination signal) ends the
// application all the same; otherwise `failed` gets the failure's message and the program keeps running.
// Main thread; `host` must outlive the quit.
std::shared_ptr<QuitRequest> QuitInOrder(StatusBarHost& host, bool forced, std::function<void(std::string)> failed,
                                         std::chrono::milliseconds limit);

class DesktopStatusBar {
 public:
  // Loads the plug-in at `plugin`, shows the status item and starts the timers and the first release
  // check. Raises InvalidOperationError when the plug-in cannot be loaded or lacks an export. The program
  // claims its single copy before it makes a status bar; should the plug-in still find another copy, that
  // copy comes forward and this process ends inside the constructor.
  DesktopStatusBar(StatusBarHost& host, const std::filesystem::path& plugin,
                   std::chrono::milliseconds refresh_period, std::chrono::seconds release_period);
  DesktopStatusBar(const DesktopStatusBar&) = delete;
  DesktopStatusBar& operator=(const DesktopStatusBar&) = delete;
  // Disposes: ends a running check silently, stops the timers, completes a pending save with nothing and
  // removes the status item.
  ~DesktopStatusBar();

  void Refresh();
  // A check requested while one runs is dropped.
  void CheckUpdate(bool manual);
  // Quit and disconnect; `forced` for the termination signal.
  void Quit(bool forced);

  [[nodiscard]] const std::optional<std::string>& LatestVersion() const { return latest_; }
  [[nodiscard]] bool Checking() const { return checking_; }

  // Brings the application's windows forward through the plug-in; nothing while no status bar exists.
  static void ShowWindow();
  // Asks the user where to save a file proposed as `name`; `done` gets the path, or nullopt when the user
  // cancelled or the status bar went away meanwhile. Raises InvalidOperationError when no status bar
  // exists or a save panel is open. `done` runs later, never inside this call or the plug-in's callback.
  static void SaveFile(const std::string& name,
                       std::function<void(std::optional<std::string>, std::exception_ptr)> done);

  // The plug-in's callbacks.
  static void OnAction(int code);
  static void OnSaved(const char* path);

 private:
  struct Plugin;
  void Alert(const std::string& title, const std::string& message, bool download);
  void Checked(bool manual, std::optional<std::string> version, std::exception_ptr failure);

  StatusBarHost& host_;
  std::unique_ptr<Plugin> plugin_;
  // Cleared by the destructor: what the host answers after that reaches nothing.
  std::shared_ptr<DesktopStatusBar*> self_;
  unsigned refresh_timer_ = 0;
  unsigned release_timer_ = 0;
  std::function<void()> cancel_check_;
  std::optional<std::string> latest_;
  bool checking_ = false;
  std::shared_ptr<QuitRequest> quit_;
};

}  // namespace Velarn::App
