// The exported C interface: process-wide state of the plug-in and the GTK glue that ties the status
// menu, the window policy, the single-instance rule, the termination signal, the keyring and the
// save panel together. The status functions and the save panel run on the main thread (the GLib
// default context); the keyring functions on any thread.
#include <dlfcn.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "status/gtk_status_view.h"
#include "status/gtk_window_system.h"
#include "status/login_item.h"
#include "status/login_store.h"
#include "status/save_name.h"
#include "status/secret_service_store.h"
#include "status/single_instance.h"
#include "status/status_menu.h"
#include "status/status_texts.h"
#include "status/tray_host.h"
#include "status/window_policy.h"
#include "velarn_status.h"

namespace Velarn::Status {
namespace {

std::string ExecutablePath() {
  char buffer[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (length <= 0) return {};
  return ProgramPath(std::string_view(buffer, static_cast<std::size_t>(length)));
}

// The icon themes of the tree this plug-in was loaded from (an installation, or the build tree laid
// out like one), found from the plug-in's own file so that a moved installation still finds them.
// Empty when the application's icon is not there.
std::string IconThemes() {
  Dl_info self{};
  static const char anchor = 0;
  if (dladdr(&anchor, &self) == 0 || self.dli_fname == nullptr) return {};
  const std::filesystem::path plugin(self.dli_fname);
  if (!plugin.is_absolute()) return {};
  const std::filesystem::path themes =
      (plugin.parent_path() / VELARN_ICON_THEMES_FROM_PLUGIN).lexically_normal();
  std::error_code error;
  if (!std::filesystem::is_regular_file(themes / VELARN_ICON_IN_THEMES, error)) return {};
  return themes.string();
}

GtkWindowSystem& Windows();
bool QuitFromWindow();

WindowPolicy& Policy() {
  static WindowPolicy policy(Windows(), QuitFromWindow);
  return policy;
}

GtkWindowSystem& Windows() {
  // Lives as long as the process: window proxies keep a pointer to it.
  static GtkWindowSystem windows([](IWindowSystem::Window window) { Policy().Closed(window); },
                                 [](IWindowSystem::Window window, IWindowSystem::Stamp stamp) {
                                   Policy().Iconified(window, stamp);
                                 });
  return windows;
}

// The window policy follows the tray from the first status call that has a display.
void FollowTrayOnce() {
  FollowTray([](bool present) { Policy().SetTray(present); });
}

class GtkAlerts final : public IAlerts {
 public:
  void ShowAlert(std::string_view message, std::string_view informative) override {
    GtkWindow* parent = nullptr;
    for (const auto handle : Windows().Windows()) {
      const WindowState state = Windows().State(handle);
      if (state.ordinary && state.visible) {
        parent = reinterpret_cast<GtkWindow*>(handle);
        break;
      }
    }
    const std::string primary(message);
    const std::string secondary(informative);
    // Modal without a nested main loop: the application's timers keep their ordinary pace.
    GtkWidget* dialog = gtk_message_dialog_new(
        parent, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
        GTK_MESSAGE_WARNING, GTK_BUTTONS_OK, "%s", primary.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", secondary.c_str());
    const std::string title(kProductName);
    gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
  }
};

// The one status item with its menu (the state the first status function creates and the last
// removes). Shared, so that a menu action or a login-item read in flight keeps it alive while it
// runs, even when the action removes the item.
class StatusBar {
 public:
  explicit StatusBar(VLActionCallback callback)
      : login_item_(AutostartDirectory(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")),
                    ExecutablePath()),
        view_([this](MenuItemId item) { Activated(item); }, [this] { Opening(); }, IconThemes()),
        menu_(
            view_, login_item_, alerts_, [] { Policy().Open(); }, callback) {}
  StatusBar(const StatusBar&) = delete;
  StatusBar& operator=(const StatusBar&) = delete;

  StatusMenu& menu() { return menu_; }
  bool removed() const { return removed_; }
  void Remove() {
    removed_ = true;
    view_.Remove();
  }

 private:
  void Activated(MenuItemId item);
  void Opening();

  // Declared before the view and the menu, which hold references to them.
  AutostartEntry login_item_;
  GtkAlerts alerts_;
  GtkStatusView view_;
  StatusMenu menu_;
  bool removed_ = false;
  // Counts the login item's reads and switches: a read shows its result only while nothing came
  // after it, so a slow read can never put back a checkmark that a later switch or read made stale.
  std::uint64_t startup_epoch_ = 0;
};

std::shared_ptr<StatusBar> g_status_bar;  // main thread only
guint g_terminate_source = 0;

void StatusBar::Activated(MenuItemId item) {
  const std::shared_ptr<StatusBar> keep = g_status_bar;  // the action may remove the item
  if (item == MenuItemId::kStartup) ++startup_epoch_;
  menu_.Activate(item);
}

struct StartupRead {
  std::shared_ptr<StatusBar> bar;
  std::uint64_t epoch = 0;
  LoginItemStatus status = LoginItemStatus::kNotRegistered;
};

// The login item's state is read off the main thread, where reading the file may block; the menu
// shows the previous checkmark until the fresh one arrives.
void StatusBar::Opening() {
  auto* read = new StartupRead{g_status_bar, ++startup_epoch_};
  if (!read->bar) {
    delete read;
    return;
  }
  GTask* task = g_task_new(
      nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        auto* done = static_cast<StartupRead*>(g_task_get_task_data(G_TASK(result)));
        StatusBar& bar = *done->bar;
        if (!bar.removed() && done->epoch == bar.startup_epoch_) {
          bar.menu().ApplyStartupStatus(done->status);
        }
      },
      nullptr);
  g_task_set_task_data(task, read, [](gpointer data) { delete static_cast<StartupRead*>(data); });
  g_task_run_in_thread(task, [](GTask*, gpointer, gpointer data, GCancellable*) {
    auto* pending = static_cast<StartupRead*>(data);
    pending->status = pending->bar->menu().login_item().Status();
  });
  g_object_unref(task);
}

// A window closed without a tray: the status menu's quit, as if it had been chosen.
bool QuitFromWindow() {
  const std::shared_ptr<StatusBar> keep = g_status_bar;  // the action may remove the item
  if (!keep) return false;
  keep->menu().Activate(MenuItemId::kQuit);
  return true;
}

gboolean OnTerminate(gpointer) {
  const std::shared_ptr<StatusBar> keep = g_status_bar;
  if (keep) keep->menu().Terminate();
  return G_SOURCE_CONTINUE;
}

// GLib puts back the default disposition once no source watches the signal any more, so the signal
// ends the process again; an application's own watch on it stays in force.
void StopTerminateSignal() {
  if (g_terminate_source == 0) return;
  g_source_remove(g_terminate_source);
  g_terminate_source = 0;
}

void RemoveStatusBar() {
  StopTerminateSignal();
  if (g_status_bar) {
    g_status_bar->Remove();
    g_status_bar.reset();
  }
}

bool EnsureGtk() {
  if (gdk_display_get_default() != nullptr) return true;
  return gtk_init_check(nullptr, nullptr) != FALSE;
}

const char* TextOrEmpty(const char* text) { return text != nullptr ? text : ""; }

SecretServiceStore& LoginStore() {
  static SecretServiceStore store;
  return store;
}

// A save panel and the callback of the request it was shown for. Each request has a panel of its
// own, destroyed with its answer: a panel kept hidden for the next request stays one of the
// application's windows, which anything that brings the windows forward shows again with no request
// behind it, and what GTK still has in flight for one request (a typed path being checked) must
// never answer another.
struct SaveRequest {
  GtkFileChooserNative* panel = nullptr;
  VLFileCallback done = nullptr;
};

std::vector<SaveRequest*> g_save_requests;  // shown and not answered yet; main thread only

// Ends `request` with `path` (empty: nothing chosen). Its panel is gone before the callback runs,
// which may ask for the next one at once.
void Answer(SaveRequest* request, const std::string& path) {
  std::erase(g_save_requests, request);
  const VLFileCallback done = request->done;
  g_object_unref(request->panel);  // its dialog goes with it
  delete request;
  done(path.c_str());
}

void OnSaveResponse(GtkNativeDialog* dialog, gint response, gpointer data) {
  gchar* path = response == GTK_RESPONSE_ACCEPT
                    ? gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))
                    : nullptr;
  const std::string chosen = path != nullptr ? path : "";
  g_free(path);
  Answer(static_cast<SaveRequest*>(data), chosen);
}

// Every open panel closes and its request hears that nothing was chosen. A panel asked for by one
// of these answers is a new request and stays.
void CloseSavePanels() {
  for (SaveRequest* request : std::exchange(g_save_requests, {})) {
    gtk_native_dialog_hide(GTK_NATIVE_DIALOG(request->panel));  // no response follows
    Answer(request, "");
  }
}

void ShowSavePanel(const char* name, VLFileCallback done) {
  const std::string title(kSavePanelTitle);
  GtkFileChooserNative* panel = gtk_file_chooser_native_new(
      title.c_str(), nullptr, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
  gtk_file_chooser_set_create_folders(GTK_FILE_CHOOSER(panel), TRUE);
  // The transfer refuses an existing file anyway, so the panel does not ask whether to replace one.
  gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(panel), FALSE);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(panel), FALSE);
  // Where a file saved without asking would go, under a name not taken there yet: one click on Save
  // never lands in the program's working folder or on an existing file.
  const SaveProposal proposal =
      ProposedSaveTarget(name, g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), g_get_home_dir());
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(panel), proposal.folder.c_str());
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(panel), proposal.name.c_str());
  auto* request = new SaveRequest{panel, done};
  g_save_requests.push_back(request);
  g_signal_connect(panel, "response", G_CALLBACK(OnSaveResponse), request);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(panel));
}

}  // namespace
}  // namespace Velarn::Status

using namespace Velarn::Status;

extern "C" {

__attribute__((visibility("default"))) void VLStatusCreate(VLActionCallback callback) {
  if (!EnsureGtk()) return;
  // A later copy brings this one's windows forward whether or not the status item still exists.
  switch (ClaimInstance([] { Policy().Open(); })) {
    case InstanceClaim::kOtherRunning:
      // The other copy comes forward with its windows and this one ends here, before it shows
      // anything.
      AskOtherToOpen();
      std::fflush(nullptr);
      std::exit(EXIT_SUCCESS);
    case InstanceClaim::kFirst:
    case InstanceClaim::kNoBus:
      break;
  }
  FollowTrayOnce();
  // A second create without a remove replaces the first cleanly: one item and one signal handler.
  RemoveStatusBar();
  g_status_bar = std::make_shared<StatusBar>(callback);
  g_terminate_source = g_unix_signal_add(SIGTERM, OnTerminate, nullptr);
}

__attribute__((visibility("default"))) void VLStatusUpdate(int online, const char* status,
                                                           const char* update) {
  if (gdk_display_get_default() != nullptr) {
    FollowTrayOnce();
    Policy().KeepWindows();
  }
  const std::shared_ptr<StatusBar> keep = g_status_bar;
  if (!keep) return;
  keep->menu().Update(online != 0, TextOrEmpty(status), TextOrEmpty(update));
}

__attribute__((visibility("default"))) void VLStatusRemove(void) {
  RemoveStatusBar();
  // The application's window goes with the status item: a panel left open would answer no one.
  CloseSavePanels();
  if (gdk_display_get_default() != nullptr) Policy().Restore();
}

__attribute__((visibility("default"))) void VLStatusOpen(void) {
  const std::shared_ptr<StatusBar> keep = g_status_bar;
  if (keep) keep->menu().Open();
}

__attribute__((visibility("default"))) int VLLoginRead(const char* account, char** value) {
  return LoginRead(LoginStore(), account, value, std::malloc);
}

__attribute__((visibility("default"))) int VLLoginSave(const char* account, const char* password) {
  return LoginSave(LoginStore(), account, password);
}

__attribute__((visibility("default"))) void VLLoginFree(char* value) { LoginFree(value); }

__attribute__((visibility("default"))) void VLFileSave(const char* name, VLFileCallback done) {
  if (done == nullptr) return;
  if (!EnsureGtk()) {
    done("");
    return;
  }
  ShowSavePanel(name, done);
}

}  // extern "C"
