#include "app/app.h"

#include <iostream>
#include <utility>

#include "app/app_build.h"
#include "app/app_texts.h"
#include "app/assets/page_assets.h"
#include "app/core_host.h"
#include "app/main_page.h"
#include "app/plugin_library.h"
#include "app/url_hook.h"

namespace Velarn::App {

namespace {

// Every window of the application shows its icon: the installed one, by the application's id, or
// where no icon theme has it (a run from the build tree) the page's own copy of the same drawing.
void SetDefaultIcon() {
  const std::string id(kApplicationId);
  if (gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), id.c_str())) {
    gtk_window_set_default_icon_name(id.c_str());
    return;
  }
  const auto asset = FindPageAsset("/" + id + ".svg");
  if (!asset) return;
  GInputStream* stream = g_memory_input_stream_new_from_data(
      asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr);
  GdkPixbuf* icon = gdk_pixbuf_new_from_stream(stream, nullptr, nullptr);
  g_object_unref(stream);
  if (icon == nullptr) return;
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
}

}  // namespace

App::App(GtkApplication* application, CoreHost& core, AppOptions options)
    : core_(core),
      application_(application),
      options_(std::move(options)),
      shell_(options_.relay, [this] { return window_; }, [this] { EnsureStatusBar(); }) {
  SetDefaultIcon();
  // Nothing of the page is kept on disk: no cache, no storage, no cookies.
  context_ = webkit_web_context_new_ephemeral();
  webkit_web_context_set_sandbox_enabled(context_, TRUE);
  MainPage::RegisterScheme(context_);
  if (options_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started",
                     G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                       auto* app = static_cast<App*>(self);
                       const std::string name(kApplicationTitle);
                       WebKitApplicationInfo* info = webkit_application_info_new();
                       webkit_application_info_set_name(info, name.c_str());
                       webkit_automation_session_set_application_info(session, info);
                       webkit_application_info_unref(info);
                       g_signal_connect(session, "create-web-view",
                                        G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                                          auto* owner = static_cast<App*>(data);
                                          owner->Activate();
                                          return owner->page_->WebView();
                                        }),
                                        app);
                     }),
                     this);
  }
}

App::~App() {
  Close();
  g_object_unref(context_);
}

void App::Activate() {
  if (window_ != nullptr) {
    // Another start of the program, or the desktop, asks for the window: it comes forward as the status
    // menu's open item brings it, also from where the window policy hid it.
    if (status_bar_) {
      DesktopStatusBar::ShowWindow();
    } else {
      gtk_window_present(window_);
    }
    return;
  }
  window_ = CreateWindow();
  // The status item comes with the window, before anything is shown.
  OnCreated();
  gtk_widget_show_all(GTK_WIDGET(window_));
  page_->Load();
}

GtkWindow* App::CreateWindow() {
  page_ = std::make_unique<MainPage>(context_, core_, shell_, dispatcher_, options_.automation);
  GtkWindow* window = GTK_WINDOW(gtk_application_window_new(application_));
  gtk_container_add(GTK_CONTAINER(window), page_->View());
  const std::string title(kApplicationTitle);
  gtk_window_set_title(window, title.c_str());
  gtk_window_set_default_size(window, kWindowWidth, kWindowHeight);
  GdkGeometry limits{};
  limits.min_width = kWindowMinWidth;
  limits.min_height = kWindowMinHeight;
  gtk_window_set_geometry_hints(window, nullptr, &limits, GDK_HINT_MIN_SIZE);
  g_signal_connect(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<App*>(self)->OnDestroying();
                   }),
                   this);
  return window;
}

void App::OnCreated() {
  try {
    EnsureStatusBar();
  } catch (const std::exception& e) {
    // The page asks again after its first render.
    Trace(std::string("velarn: ") + e.what());
  }
}

void App::OnDestroying() {
  status_bar_.reset();
  window_ = nullptr;
  if (closing_) return;
  // Without a status item nothing could bring a window back: the application ends in order.
  QuitWithoutStatusBar(true);
}

DesktopStatusBar& App::EnsureStatusBar() {
  if (!status_bar_) {
    auto made = std::make_unique<DesktopStatusBar>(*this, StatusPluginPath(), kRefreshPeriod, kReleasePeriod);
    status_bar_ = std::move(made);
  }
  return *status_bar_;
}

bool App::OpenUrls(const std::vector<std::optional<std::string>>& urls) {
  return UrlHook(urls, [] { DesktopStatusBar::ShowWindow(); });
}

void App::Terminate() {
  if (status_bar_) {
    status_bar_->Quit(true);
  } else {
    QuitWithoutStatusBar(true);
  }
}

void App::QuitWithoutStatusBar(bool forced) {
  if (quit_ && !quit_->finished) {
    quit_->forced = quit_->forced || forced;
    return;
  }
  quit_ = QuitInOrder(*this, forced, [this](const std::string& message) { Trace(message); }, kQuitLimit);
}

void App::Close() {
  closing_ = true;
  if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
  status_bar_.reset();
  page_.reset();
}

StatusBarHost::Line App::StatusLine() {
  auto line = core_.StatusLine();
  return {line.connected, std::move(line.status)};
}

void App::Disconnect(std::function<void(std::exception_ptr)> done) { core_.Disconnect(std::move(done)); }

std::function<void()> App::CheckRelease(std::string relay,
                                        std::function<void(std::optional<std::string>, std::exception_ptr)> done) {
  return core_.CheckRelease(std::move(relay), std::move(done));
}

void App::QuitApplication() { g_application_quit(G_APPLICATION(application_)); }

void App::OpenUrl(const std::string& url) {
  LaunchUri(url, [](bool) {});
}

void App::ShowAlert(const std::string& title, const std::string& message, bool download) {
  // The window came forward just before; X11 makes it active later, so its being shown is what counts.
  if (window_ == nullptr || !gtk_widget_get_visible(GTK_WIDGET(window_))) return;
  GtkWidget* dialog = gtk_message_dialog_new(window_, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_NONE, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  const std::string dismiss(kDismissText);
  gtk_dialog_add_button(GTK_DIALOG(dialog), dismiss.c_str(), GTK_RESPONSE_CANCEL);
  if (download) {
    const std::string action(kDownloadText);
    gtk_dialog_add_button(GTK_DIALOG(dialog), action.c_str(), GTK_RESPONSE_ACCEPT);
  }
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* shown, gint response, gpointer self) {
                     if (response == GTK_RESPONSE_ACCEPT) static_cast<App*>(self)->OpenUrl(std::string(kDownloadPage));
                     gtk_widget_destroy(GTK_WIDGET(shown));
                   }),
                   this);
  gtk_widget_show(dialog);
}

void App::Trace(const std::string& line) { std::cerr << line << std::endl; }

}  // namespace Velarn::App
