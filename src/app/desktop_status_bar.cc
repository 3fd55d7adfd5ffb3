/*
 * Drives the status item through a plug-in's C functions: it shows the session's state, checks for
 * releases, asks where to save a file and quits the program in order. Timers and plug-in callbacks
 * enter on the main loop, while results that may come from other threads are posted to it first,
 * so the state here needs no lock. The plug-in's callbacks carry no context pointer and find their
 * object through g_current. Posted work can outlive a status bar, so it looks through self_, which
 * the destructor sets to null.
 */
#include "app/desktop_status_bar.h"

#include <glib.h>

#include <utility>

#include "app/app_build.h"
#include "app/app_texts.h"
#include "app/plugin_library.h"
#include "core/base/errors.h"
#include "core/endpoints/version.h"
#include "velarn_status.h"

namespace Velarn::App {

namespace {

// Runs `work` on the main thread on a later turn of its loop. Any thread.
void Later(std::function<void()> work) {
  // The function moves to the heap because the source outlives this call. GLib runs the destroy
  // callback when the source goes away, whether or not the work has run, so the function is freed
  // once.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// `failure` must not be null, since rethrowing a null pointer is undefined. An exception not
// derived from std::exception gives an empty text.
std::string MessageOf(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return {};
  }
}

using SaveDone = std::function<void(std::optional<std::string>, std::exception_ptr)>;

// Class-wide state, main thread only.
DesktopStatusBar* g_current = nullptr;
// The one save request waiting for the user.
std::unique_ptr<SaveDone> g_pending_save;
// Save panels shown and not answered yet. A panel whose request went away with its status bar still
// counts: no new panel opens until it is answered, so its answer can never complete a newer request.
int g_open_panels = 0;

// A null `pending` is normal: it is the late answer of a panel whose request was already completed
// when its status bar went away.
void CompleteSave(std::unique_ptr<SaveDone> pending, std::optional<std::string> path) {
  if (!pending) return;
  // The waiting code runs on a later turn, never inside the plug-in's callback or Dispose.
  Later([pending = std::shared_ptr<SaveDone>(std::move(pending)), path = std::move(path)] {
    (*pending)(path, nullptr);
  });
}

}  // namespace

struct DesktopStatusBar::Plugin {
  void (*save)(const char*, VLFileCallback) = nullptr;
  void (*update)(int, const char*, const char*) = nullptr;
  void (*remove)() = nullptr;
  void (*open)() = nullptr;
};

// Ends the session, then the application. Two events race, the session's answer and the time
// limit, and the first one settles the request. If the limit passes first on an unforced quit,
// `failed` gets the message and the application stays; a later answer from the session finds
// `finished` set and changes nothing. `host` is held by reference and must outlive both events.
std::shared_ptr<QuitRequest> QuitInOrder(StatusBarHost& host, bool forced,
                                         std::function<void(std::string)> failed,
                                         std::chrono::milliseconds limit) {
  auto request = std::make_shared<QuitRequest>();
  request->forced = forced;
  using Finish = std::function<void(const std::exception_ptr&)>;
  auto finish = std::make_shared<Finish>([&host, request, failed = std::move(failed)](const std::exception_ptr& failure) {
    if (request->finished) return;
    request->finished = true;
    if (request->timer != 0) g_source_remove(request->timer);
    request->timer = 0;
    if (!failure) {
      host.QuitApplication();
      return;
    }
    const std::string message = MessageOf(failure);
    // Read when the outcome arrives, not when the quit began, so a forced request made meanwhile
    // still takes effect.
    if (request->forced) {
      // The termination signal ends the process even when the session cannot end cleanly.
      host.Trace(std::string(kQuitFailedLead) + message);
      host.QuitApplication();
      return;
    }
    failed(message);
  });
  struct Limit {
    std::shared_ptr<QuitRequest> request;
    std::shared_ptr<Finish> finish;
  };
  request->timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(limit.count()),
      [](gpointer data) -> gboolean {
        auto* limit_reached = static_cast<Limit*>(data);
        // Cleared before finish runs, otherwise finish would remove the source that is being
        // dispatched.
        limit_reached->request->timer = 0;  // this source ends by returning
        (*limit_reached->finish)(std::make_exception_ptr(Core::TimeoutError()));
        return G_SOURCE_REMOVE;
      },
      new Limit{request, finish}, [](gpointer data) { delete static_cast<Limit*>(data); });
  host.Disconnect([finish](std::exception_ptr failure) {
    // Posting brings the answer to the main loop, where the timer also runs, so the two never
    // enter finish at the same time.
    Later([finish, failure = std::move(failure)] { (*finish)(failure); });
  });
  return request;
}

DesktopStatusBar::DesktopStatusBar(StatusBarHost& host, const std::filesystem::path& plugin,
                                   std::chrono::milliseconds refresh_period, std::chrono::seconds release_period)
    : host_(host), plugin_(std::make_unique<Plugin>()), self_(std::make_shared<DesktopStatusBar*>(this)) {
  // The library stays loaded for the life of the process; a second status bar binds it again.
  void* library = OpenPlugin(plugin);
  plugin_->save = BindPlugin<decltype(plugin_->save)>(library, "VLFileSave");
  plugin_->update = BindPlugin<decltype(plugin_->update)>(library, "VLStatusUpdate");
  plugin_->remove = BindPlugin<decltype(plugin_->remove)>(library, "VLStatusRemove");
  plugin_->open = BindPlugin<decltype(plugin_->open)>(library, "VLStatusOpen");
  const auto create = BindPlugin<void (*)(VLActionCallback)>(library, "VLStatusCreate");
  // Set before create so that an action the plug-in raises during that call already finds its
  // object.
  g_current = this;
  // The plug-in's single-instance rule acts in here; the program has claimed its copy already.
  create(&DesktopStatusBar::OnAction);
  refresh_timer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(refresh_period.count()),
      [](gpointer data) -> gboolean {
        static_cast<DesktopStatusBar*>(data)->Refresh();
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
  release_timer_ = g_timeout_add_seconds_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(release_period.count()),
      [](gpointer data) -> gboolean {
        static_cast<DesktopStatusBar*>(data)->CheckUpdate(false);
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
  Refresh();
  // The timer first fires after a whole period, so the first check is started here.
  CheckUpdate(false);
}

DesktopStatusBar::~DesktopStatusBar() {
  *self_ = nullptr;
  // Cancelling does not recall a result already posted; that one finds self_ null and is dropped.
  if (cancel_check_) cancel_check_();
  checking_ = false;
  g_source_remove(refresh_timer_);
  g_source_remove(release_timer_);
  // The waiting caller hears that nothing was chosen. g_open_panels keeps its count because the
  // panel itself has not answered.
  CompleteSave(std::move(g_pending_save), std::nullopt);
  plugin_->remove();
  g_current = nullptr;
}

void DesktopStatusBar::Refresh() {
  const auto line = host_.StatusLine();
  const std::string update = latest_.value_or(std::string(kNoUpdateText));
  plugin_->update(line.connected ? 1 : 0, line.status.c_str(), update.c_str());
}

// One check runs at a time, and a call made during it is ignored. The result is always posted, so
// Checked cannot clear cancel_check_ before the assignment below has stored it.
void DesktopStatusBar::CheckUpdate(bool manual) {
  if (checking_) return;
  checking_ = true;
  cancel_check_ = host_.CheckRelease(
      host_.ReleaseRelay(),
      [self = std::weak_ptr<DesktopStatusBar*>(self_), manual](std::optional<std::string> version,
                                                               std::exception_ptr failure) {
        Later([self, manual, version = std::move(version), failure = std::move(failure)] {
          // A status bar disposed meanwhile hears nothing: no trace line and no alert.
          const auto alive = self.lock();
          if (alive && *alive != nullptr) (*alive)->Checked(manual, version, failure);
        });
      });
}

void DesktopStatusBar::Checked(bool manual, std::optional<std::string> version, std::exception_ptr failure) {
  checking_ = false;
  cancel_check_ = nullptr;
  if (failure) {
    host_.Trace(std::string(kTracePrefix) + MessageOf(failure));
    if (manual) Alert(std::string(kUpdateTitle), std::string(kCheckFailedText), false);
    return;
  }
  // Compared before latest_ is replaced, so the timer announces a release once: the first check
  // that returns 2.1 raises the alert, the next one that returns 2.1 does not. A failed check
  // leaves latest_ as it was.
  const bool available = version.has_value() && version != latest_;
  latest_ = std::move(version);
  Refresh();
  if (available) {
    Alert(std::string(kNewReleaseTitle), std::string(kNewReleaseLead) + *latest_ + std::string(kNewReleaseTrail),
          true);
  } else if (manual) {
    Alert(std::string(kUpdateTitle), std::string(kUpToDateLead) + std::string(Core::Generated::kVersionText),
          false);
  }
}

void DesktopStatusBar::Quit(bool forced) {
  if (quit_ && !quit_->finished) {
    // A second request joins the one in progress and can only add force: an unforced quit followed
    // by a forced one becomes forced, and the reverse stays forced.
    quit_->forced = quit_->forced || forced;
    return;
  }
  quit_ = QuitInOrder(
      host_, forced,
      [self = std::weak_ptr<DesktopStatusBar*>(self_)](const std::string& message) {
        const auto alive = self.lock();
        if (alive && *alive != nullptr) {
          (*alive)->Alert(std::string(kApplicationTitle), std::string(kQuitFailedLead) + message, false);
        }
      },
      kQuitLimit);
}

void DesktopStatusBar::Alert(const std::string& title, const std::string& message, bool download) {
  if (g_current != nullptr) g_current->plugin_->open();
  host_.ShowAlert(title, message, download);
}

void DesktopStatusBar::ShowWindow() {
  if (g_current != nullptr) g_current->plugin_->open();
}

void DesktopStatusBar::SaveFile(const std::string& name, SaveDone done) {
  if (g_current == nullptr) throw Core::InvalidOperationError(std::string(kNoStatusBarText));
  // The count matters when a status bar was replaced while its panel was open: no request is
  // pending then, but the count is still 1, and saving is refused until OnSaved brings it to 0.
  if (g_pending_save || g_open_panels > 0) throw Core::InvalidOperationError(std::string(kSaveBusyText));
  // The request and the count are stored before the plug-in is called, so an answer given during
  // that call finds them.
  g_pending_save = std::make_unique<SaveDone>(std::move(done));
  ++g_open_panels;
  g_current->plugin_->save(name.c_str(), &DesktopStatusBar::OnSaved);
}

void DesktopStatusBar::OnAction(int code) {
  if (g_current == nullptr) return;
  switch (code) {
    case VL_ACTION_CHECK_UPDATES:
      g_current->CheckUpdate(true);
      break;
    case VL_ACTION_DOWNLOAD_UPDATE:
      g_current->host_.OpenUrl(std::string(kDownloadPage));
      break;
    case VL_ACTION_QUIT:
      g_current->Quit(false);
      break;
    default:
      break;
  }
}

void DesktopStatusBar::OnSaved(const char* path) {
  if (g_open_panels > 0) --g_open_panels;
  // Copied because the completion runs on a later turn, after the plug-in's callback has returned.
  // A null path and an empty one both count as cancelled.
  std::string chosen = path != nullptr ? path : "";
  auto pending = std::move(g_pending_save);
  CompleteSave(std::move(pending), chosen.empty() ? std::nullopt : std::optional<std::string>(std::move(chosen)));
}

}  // namespace Velarn::App
