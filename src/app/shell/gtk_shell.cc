/*
 * Turns the desktop's callback-style C calls into std::function completions. An asynchronous
 * request moves its completion to the heap with Hold, passes it as the callback's user data and
 * gets it back with Take in the callback, which frees it after use. Revealing a file is a chain:
 * the session bus, then the file manager's ShowItems and, if either fails, the containing folder
 * through LaunchUri. The GLib main loop runs the callbacks, so it must keep running for
 * completions to arrive.
 */
#include "app/shell/gtk_shell.h"

#include <memory>
#include <utility>

#include "app/app_texts.h"
#include "app/desktop_status_bar.h"
#include "app/keychain_login.h"
#include "core/base/errors.h"

namespace Velarn::App {

namespace {

template <typename Function>
struct Held {
  Function function;
};

// The result has to reach exactly one Take with the same Function type: with none it leaks, with
// two it is freed twice, and with another type the cast is wrong.
template <typename Function>
gpointer Hold(Function function) {
  return new Held<Function>{std::move(function)};
}

template <typename Function>
std::unique_ptr<Held<Function>> Take(gpointer data) {
  return std::unique_ptr<Held<Function>>(static_cast<Held<Function>*>(data));
}

using RevealDone = std::function<void(std::exception_ptr)>;

void RevealFailed(const RevealDone& done) {
  done(std::make_exception_ptr(Core::IoError(std::string(kRevealFailedText))));
}

// The file manager was not reachable: the folder that holds the file is opened instead (never the file).
void RevealFolder(const std::string& path, RevealDone done) {
  gchar* folder = g_path_get_dirname(path.c_str());
  gchar* uri = g_filename_to_uri(folder, nullptr, nullptr);
  g_free(folder);
  if (uri == nullptr) {
    RevealFailed(done);
    return;
  }
  LaunchUri(uri, [done = std::move(done)](bool opened) {
    if (opened) {
      done(nullptr);
    } else {
      RevealFailed(done);
    }
  });
  g_free(uri);
}

using PickDone = std::function<void(std::optional<PickedFile>, std::exception_ptr)>;

// Cancelling gives an empty result with no exception, as does a choice without a file name. Taking
// the data frees it, so this handler may run only once per dialog.
void OnPicked(GtkNativeDialog* dialog, gint response, gpointer data) {
  auto held = Take<PickDone>(data);
  std::optional<PickedFile> picked;
  if (response == GTK_RESPONSE_ACCEPT) {
    gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog));
    if (path != nullptr) {
      gchar* name = g_path_get_basename(path);
      picked = PickedFile{path, name};
      g_free(name);
    }
    g_free(path);
  }
  held->function(std::move(picked), nullptr);
  // Drops the reference that PickFile got when it created the dialog.
  g_object_unref(dialog);
}

}  // namespace

void MainLoopDispatcher::Post(std::function<void()> work) {
  // G_PRIORITY_DEFAULT puts the work level with ordinary events instead of behind them, where an
  // idle source usually runs. The last callback belongs to the source's destruction, so the work
  // is freed even if the loop never ran it.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(work)),
      [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void LaunchUri(const std::string& uri, std::function<void(bool)> done) {
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      [](GObject* /*source*/, GAsyncResult* result, gpointer data) {
        auto held = Take<std::function<void(bool)>>(data);
        GError* error = nullptr;
        const bool opened = g_app_info_launch_default_for_uri_finish(result, &error) != FALSE;
        if (error != nullptr) g_error_free(error);
        held->function(opened);
      },
      Hold(std::move(done)));
}

GtkShell::GtkShell(std::string built_in_relay, std::function<GtkWindow*()> window,
                   std::function<void()> ensure_status_bar)
    : built_in_relay_(std::move(built_in_relay)),
      window_(std::move(window)),
      ensure_status_bar_(std::move(ensure_status_bar)),
      prefs_(Preferences::DefaultFile()) {}

std::optional<std::string> GtkShell::ReadLogin(const std::string& key) { return KeychainLogin::Read(key); }

void GtkShell::SaveLogin(const std::string& key, const std::optional<std::string>& value) {
  KeychainLogin::Save(key, value);
}

void GtkShell::PickFile(std::function<void(std::optional<PickedFile>, std::exception_ptr)> done) {
  const std::string title(kFilePickerTitle);
  GtkFileChooserNative* picker =
      gtk_file_chooser_native_new(title.c_str(), window_(), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(picker), TRUE);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(picker), FALSE);
  g_signal_connect(picker, "response", G_CALLBACK(OnPicked), Hold<PickDone>(std::move(done)));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(picker));
}

void GtkShell::SaveFile(std::string name,
                        std::function<void(std::optional<std::string>, std::exception_ptr)> done) {
  try {
    DesktopStatusBar::SaveFile(name, done);
  } catch (...) {
    // The failure is reported from a later turn of the main loop, not from inside this call. It
    // needs done as well, which is why the call above passes it without a move.
    MainLoopDispatcher().Post([done, failure = std::current_exception()] { done(std::nullopt, failure); });
  }
}

void GtkShell::RevealFile(std::string path, std::function<void(std::exception_ptr)> done) {
  struct Reveal {
    std::string path;
    RevealDone done;
  };
  g_bus_get(
      G_BUS_TYPE_SESSION, nullptr,
      [](GObject* /*source*/, GAsyncResult* result, gpointer data) {
        auto held = Take<Reveal>(data);
        GDBusConnection* bus = g_bus_get_finish(result, nullptr);
        gchar* uri = g_filename_to_uri(held->function.path.c_str(), nullptr, nullptr);
        if (bus == nullptr || uri == nullptr) {
          if (bus != nullptr) g_object_unref(bus);
          g_free(uri);
          RevealFolder(held->function.path, std::move(held->function.done));
          return;
        }
        // The ^as format reads a null-terminated array of C strings, hence the closing nullptr;
        // the variant copies them, so uri can be freed once the call is sent.
        const gchar* uris[] = {uri, nullptr};
        // The file manager's own interface selects the file in its folder; nothing opens it.
        g_dbus_connection_call(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
            nullptr,
            [](GObject* connection, GAsyncResult* answer, gpointer pending) {
              // The path and completion moved into a second holder when the call was sent, because
              // the first is freed with its own callback.
              auto reveal = Take<Reveal>(pending);
              GError* error = nullptr;
              GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), answer, &error);
              if (reply != nullptr) {
                g_variant_unref(reply);
                reveal->function.done(nullptr);
                return;
              }
              // A missing file manager, a refusal or no answer within 5000 ms all arrive here as
              // an error and lead to the folder: for /home/ann/docs/a.pdf that is /home/ann/docs.
              g_error_free(error);
              RevealFolder(reveal->function.path, std::move(reveal->function.done));
            },
            Hold(std::move(held->function)));
        g_free(uri);
        g_object_unref(bus);
      },
      Hold(Reveal{std::move(path), std::move(done)}));
}

void GtkShell::OpenLink(std::string uri, std::function<void(bool)> done) { LaunchUri(uri, std::move(done)); }

void GtkShell::EnsureStatusBar() { ensure_status_bar_(); }

}  // namespace Velarn::App
