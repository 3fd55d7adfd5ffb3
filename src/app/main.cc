// The program's entry: its options, the GTK application (one copy per session) and the order of start-up
// and shut-down.
//
// The copy is claimed first: the application id is taken on the session bus before anything else is made.
// A later start hands its activation (and its URLs) to the running copy, which comes forward, and ends
// without having made a core, a thread or a window. Without a session bus every start runs on its own.
//
//   velarn [--relay ADDRESS] [--automation] [URL...]
//
// --relay names the relay of the page and the release check in place of the built-in one; --automation
// lets WebKitWebDriver drive the window (tests only).
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/app_build.h"
#include "app/app_texts.h"
#include "app/core_host.h"
#include "core/base/errors.h"
#include "core/host/relay_address.h"

namespace {

using Velarn::App::App;
using Velarn::App::AppOptions;
using Velarn::App::CoreHost;

// Ending the host session and the helpers at exit waits at most this long.
constexpr std::chrono::seconds kShutdownLimit{10};

struct Program {
  AppOptions options;
  // The core before the application object, which refers to it.
  std::unique_ptr<CoreHost> core;
  std::unique_ptr<App> app;
};

gboolean OnTerminate(gpointer data) {
  auto* program = static_cast<Program*>(data);
  if (program->app) program->app->Terminate();
  return G_SOURCE_CONTINUE;
}

void OnStartup(GApplication* application, gpointer data) {
  auto* program = static_cast<Program*>(data);
  // Made after GTK has its display: the platform's own X connections come after the toolkit's.
  program->core = std::make_unique<CoreHost>();
  program->app = std::make_unique<App>(GTK_APPLICATION(application), *program->core, program->options);
  // Also while no status item exists to turn the signal into its quit action.
  g_unix_signal_add(SIGTERM, OnTerminate, program);
  g_unix_signal_add(SIGINT, OnTerminate, program);
}

void OnActivate(GApplication* /*application*/, gpointer data) { static_cast<Program*>(data)->app->Activate(); }

void OnOpen(GApplication* /*application*/, GFile** files, gint count, gchar* /*hint*/, gpointer data) {
  auto* program = static_cast<Program*>(data);
  program->app->Activate();
  std::vector<std::optional<std::string>> urls;
  for (gint i = 0; i < count; ++i) {
    gchar* uri = g_file_get_uri(files[i]);
    urls.push_back(uri != nullptr ? std::optional<std::string>(uri) : std::nullopt);
    g_free(uri);
  }
  program->app->OpenUrls(urls);
}

int Usage() {
  std::cerr << "usage: velarn [--relay ADDRESS] [--automation] [URL...]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Program program;
  program.options.relay = std::string(Velarn::App::kBuiltInRelay);
  std::vector<char*> rest{argv[0]};
  bool relay_given = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--relay" && i + 1 < argc) {
      relay_given = true;
      program.options.relay = argv[++i];
      try {
        Velarn::Core::RelayUri(program.options.relay);
      } catch (const Velarn::Core::InvalidArgumentError& e) {
        std::cerr << "velarn: " << e.what() << "\n";
        return 2;
      }
    } else if (arg == "--automation") {
      program.options.automation = true;
    } else if (arg == "--help" || arg.starts_with("--")) {
      return Usage();
    } else {
      rest.push_back(argv[i]);
    }
  }
  rest.push_back(nullptr);
  // The page is drawn without accelerated compositing, so WebKit need not set up GL buffer sharing at start
  // (a software renderer spends a quarter of a second on it). A value the user set stays.
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);

  const std::string id(Velarn::App::kApplicationId);
  GtkApplication* application = gtk_application_new(id.c_str(), G_APPLICATION_HANDLES_OPEN);
  g_signal_connect(application, "startup", G_CALLBACK(OnStartup), &program);
  g_signal_connect(application, "activate", G_CALLBACK(OnActivate), &program);
  g_signal_connect(application, "open", G_CALLBACK(OnOpen), &program);
  // Claimed before the run (which finds it done), so that a start that only brings the running copy
  // forward can say that this copy goes on with its own relay.
  if (g_application_register(G_APPLICATION(application), nullptr, nullptr) &&
      g_application_get_is_remote(G_APPLICATION(application)) && relay_given) {
    std::cerr << Velarn::App::kRelayKeptText << "\n";
  }
  const int status = g_application_run(G_APPLICATION(application), static_cast<int>(rest.size() - 1), rest.data());

  if (program.app) program.app->Close();
  const bool clean = !program.core || program.core->Shutdown(kShutdownLimit);
  program.app.reset();
  g_object_unref(application);
  if (!clean) {
    // A session or keyring call that does not end must not keep the process alive.
    std::fflush(nullptr);
    _exit(status);
  }
  program.core.reset();
  return status;
}
