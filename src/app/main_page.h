// The main window: one web view that shows the application's page from the assets built into the program
// (velarn://app/), and the page's bridge over the web view's message channel. The web view is treated as
// an untrusted process: it may show only the application's own page (other navigations and new windows
// are refused), only that page in the main frame gets answers from the bridge, and a crashed web process
// gets the page reloaded while the host session carries on.
//
// Threading: main thread.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>

namespace Velarn::App {

class CoreHost;
class IDispatcher;
class IShellServices;
class PageBridge;

class MainPage {
 public:
  // `context` holds the page's scheme; `automation` makes the view one that WebKitWebDriver may drive.
  MainPage(WebKitWebContext* context, CoreHost& core, IShellServices& shell, IDispatcher& dispatcher,
           bool automation);
  MainPage(const MainPage&) = delete;
  MainPage& operator=(const MainPage&) = delete;
  ~MainPage();

  // The window's content.
  [[nodiscard]] GtkWidget* View() const { return GTK_WIDGET(view_); }
  [[nodiscard]] WebKitWebView* WebView() const { return view_; }
  // Loads the page at its start address.
  void Load();

  // Shows `text` on the page's fault line: a failure of the program's own work that no call of the
  // page waits for (a download that was not saved).
  void ShowFault(const std::string& text);
  // Tells the page where a download of its own was saved.
  void ShowSaved(const std::string& path);

  // Registers the page's scheme on `context` (once per context), secure, served from the built-in assets.
  static void RegisterScheme(WebKitWebContext* context);

 private:
  static gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self);
  static gboolean OnScriptMessage(WebKitUserContentManager* manager, JSCValue* value,
                                  WebKitScriptMessageReply* reply, gpointer self);
  static void OnWebProcessTerminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                                     gpointer self);
  void Push(const std::string& message);
  bool FromOwnPage() const;

  const bool automation_;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  std::unique_ptr<PageBridge> bridge_;
  // When the web process crashed lately: a page that keeps crashing is not reloaded for ever.
  std::deque<std::chrono::steady_clock::time_point> crashes_;
  guint reload_source_ = 0;
  // What a download of this page's holds to reach the page; it expires with the page.
  std::shared_ptr<MainPage*> handle_ = std::make_shared<MainPage*>(this);
};

}  // namespace Velarn::App
