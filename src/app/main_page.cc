#include "app/main_page.h"

#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string_view>

#include "app/app_texts.h"
#include "app/assets/page_assets.h"
#include "app/bridge/page_bridge.h"
#include "core/transfer/received_file.h"

namespace Velarn::App {

namespace {

// A page that crashes this often within the window is left as it is.
constexpr std::size_t kCrashLimit = 5;
constexpr std::chrono::minutes kCrashWindow{1};
constexpr guint kReloadDelayMs = 250;

bool OwnAddress(std::string_view uri) {
  return uri.starts_with(kPageStart);
}

// A file the viewer received, saved through the page's download link (a blob of the page's own origin).
bool OwnDownload(std::string_view uri) {
  return uri.starts_with("blob:") && uri.substr(5).starts_with(kPageOrigin);
}

void ServeAsset(WebKitURISchemeRequest* request, gpointer /*unused*/) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const auto asset = path != nullptr && uri != nullptr && OwnAddress(uri) ? FindPageAsset(path) : std::nullopt;
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  GInputStream* stream = g_memory_input_stream_new_from_data(asset->bytes.data(),
                                                             static_cast<gssize>(asset->bytes.size()), nullptr);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->bytes.size()));
  const std::string type(asset->media_type);
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  // The headers given here replace the response's own, its content type among them.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  const std::string policy(kPageContentPolicy);
  soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// A download of the page's own, from its start to its end: the page to tell should it fail, and
// where its file goes.
struct PageDownload {
  std::weak_ptr<MainPage*> page;
  std::unique_ptr<Core::StagedDownload> file;
  // Ended by a failure, which the page has been told of.
  bool failed = false;

  void Fail(const std::string& text) {
    failed = true;
    if (file) file->Abandon();
    if (const auto owner = page.lock()) (*owner)->ShowFault(text);
  }
};

constexpr const char* kDownloadKey = "velarn-download";
constexpr const char* kPageKey = "velarn-page";

PageDownload* DownloadOf(WebKitDownload* download) {
  return static_cast<PageDownload*>(g_object_get_data(G_OBJECT(download), kDownloadKey));
}

std::string ReserveFailureText(const Core::ReservedFile& reserved) {
  const std::string lead(kDownloadNotSavedLead);
  const auto folder = reserved.folder.string();
  switch (reserved.failure) {
    case Core::ReserveFailure::kNoFolder: {
      const auto& why = reserved.folder_failure;
      if (!why.blocked.empty()) {
        return lead + std::string(kDownloadNoFolderLead) + folder +
               std::string(kDownloadBlockedLead) + why.blocked.string() +
               std::string(kDownloadBlockedTrail);
      }
      return lead + std::string(kDownloadNoFolderLead) + folder +
             std::string(kDownloadNoFolderTrail) + std::strerror(why.error) + ").";
    }
    case Core::ReserveFailure::kNotWritable:
      return lead + std::string(kDownloadNotWritableLead) + folder + ".";
    case Core::ReserveFailure::kNoFreeName:
    case Core::ReserveFailure::kNone:
      break;
  }
  return lead + std::string(kDownloadNoFreeNameLead) + folder + ".";
}

// A received file goes to the user's download folder (never the home folder itself) under a visible
// name that is free there. The name is taken by making the file before the web view writes a byte,
// and the web view writes into a private folder of the download's own: it writes a page's download
// to the path it is given whatever is there (it replaces a file, follows a link, or removes the
// file first), and two downloads close together would otherwise be given the same free name.
gboolean OnDecideDestination(WebKitDownload* download, gchar* suggested, gpointer /*unused*/) {
  auto* state = DownloadOf(download);
  if (state == nullptr) {
    webkit_download_cancel(download);
    return TRUE;
  }
  state->file = std::make_unique<Core::StagedDownload>(
      g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD), g_get_home_dir(),
      suggested != nullptr ? suggested : "");
  const auto& writer = state->file->WriterPath();
  gchar* uri = writer.empty() ? nullptr : g_filename_to_uri(writer.c_str(), nullptr, nullptr);
  if (uri == nullptr) {
    state->Fail(ReserveFailureText(state->file->Reserved()));
    webkit_download_cancel(download);
    return TRUE;
  }
  webkit_download_set_allow_overwrite(download, FALSE);
  webkit_download_set_destination(download, uri);
  g_free(uri);
  return TRUE;
}

// The web view creates the file with the process's default mode; what was received is for its owner only.
void OnCreatedDestination(WebKitDownload* /*download*/, gchar* destination, gpointer /*unused*/) {
  gchar* path = destination != nullptr ? g_filename_from_uri(destination, nullptr, nullptr) : nullptr;
  if (path != nullptr) Core::KeepReceivedFilePrivate(path);
  g_free(path);
}

// A download that failed leaves nothing of its own behind, and the page says so (once).
void OnDownloadFailed(WebKitDownload* download, GError* error, gpointer /*unused*/) {
  auto* state = DownloadOf(download);
  if (state == nullptr || state->failed) return;
  state->Fail(std::string(kDownloadNotSavedLead) + (error != nullptr ? error->message : "") + ".");
}

// Also after a failure, which has already ended it.
void OnDownloadFinished(WebKitDownload* download, gpointer /*unused*/) {
  auto* state = DownloadOf(download);
  if (state == nullptr || state->failed || !state->file) return;
  const auto saved = state->file->Finish();
  if (!saved) {
    state->Fail(std::string(kDownloadNotSavedLead) + std::string(kDownloadNotMovedText));
    return;
  }
  if (const auto owner = state->page.lock()) (*owner)->ShowSaved(saved->string());
}

void OnDownloadStarted(WebKitWebContext* /*context*/, WebKitDownload* download, gpointer /*unused*/) {
  WebKitURIRequest* request = webkit_download_get_request(download);
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri == nullptr || !OwnDownload(uri)) {
    webkit_download_cancel(download);
    return;
  }
  auto* state = new PageDownload;
  WebKitWebView* view = webkit_download_get_web_view(download);
  const auto* page =
      view != nullptr
          ? static_cast<std::shared_ptr<MainPage*>*>(g_object_get_data(G_OBJECT(view), kPageKey))
          : nullptr;
  if (page != nullptr) state->page = *page;
  // Freed with the download; what it had not finished is removed then.
  g_object_set_data_full(G_OBJECT(download), kDownloadKey, state,
                         [](gpointer data) { delete static_cast<PageDownload*>(data); });
  g_signal_connect(download, "decide-destination", G_CALLBACK(OnDecideDestination), nullptr);
  g_signal_connect(download, "created-destination", G_CALLBACK(OnCreatedDestination), nullptr);
  g_signal_connect(download, "failed", G_CALLBACK(OnDownloadFailed), nullptr);
  g_signal_connect(download, "finished", G_CALLBACK(OnDownloadFinished), nullptr);
}

// The reply to one message of the page. One that is never sent (the page went away first) is answered by
// WebKit with undefined, which the page reads as a failure of the bridge.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() { Release(); }

  void Send(const std::string& text) {
    if (reply_ == nullptr) return;
    JSCValue* value = jsc_value_new_string(context_, text.c_str());
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
    Release();
  }

 private:
  void Release() {
    if (reply_ != nullptr) webkit_script_message_reply_unref(reply_);
    if (context_ != nullptr) g_object_unref(context_);
    reply_ = nullptr;
    context_ = nullptr;
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

}  // namespace

void MainPage::RegisterScheme(WebKitWebContext* context) {
  const std::string scheme(kPageScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), ServeAsset, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                        scheme.c_str());
  g_signal_connect(context, "download-started", G_CALLBACK(OnDownloadStarted), nullptr);
}

MainPage::MainPage(WebKitWebContext* context, CoreHost& core, IShellServices& shell, IDispatcher& dispatcher,
                   bool automation)
    : automation_(automation), content_(webkit_user_content_manager_new()) {
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                       content_, "is-controlled-by-automation", automation ? TRUE : FALSE,
                                       nullptr));
  g_object_ref_sink(view_);
  // A download started by this view tells the page how it ended, while the page exists.
  g_object_set_data(G_OBJECT(view_), kPageKey, &handle_);
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
  // A form and a canvas that shows a few frames a second gain nothing from accelerated compositing, which
  // costs the GL driver's memory in two processes (a software renderer's, without a GPU).
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

  bridge_ = std::make_unique<PageBridge>(core, shell, dispatcher, [this](std::string message) { Push(message); });
  const std::string channel(kBridgeChannel);
  const std::string detailed = "script-message-with-reply-received::" + channel;
  g_signal_connect(content_, detailed.c_str(), G_CALLBACK(OnScriptMessage), this);
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, channel.c_str(), nullptr);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(OnDecidePolicy), this);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(OnWebProcessTerminated), this);
}

MainPage::~MainPage() {
  handle_.reset();
  g_object_set_data(G_OBJECT(view_), kPageKey, nullptr);
  if (reload_source_ != 0) g_source_remove(reload_source_);
  g_signal_handlers_disconnect_by_data(content_, this);
  g_signal_handlers_disconnect_by_data(view_, this);
  bridge_.reset();
  g_object_unref(view_);
  g_object_unref(content_);
}

void MainPage::Load() {
  const std::string start(kPageStart);
  webkit_web_view_load_uri(view_, start.c_str());
}

bool MainPage::FromOwnPage() const {
  const char* uri = webkit_web_view_get_uri(view_);
  return uri != nullptr && OwnAddress(uri);
}

gboolean MainPage::OnDecidePolicy(WebKitWebView* /*view*/, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer self) {
  auto* page = static_cast<MainPage*>(self);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const std::string_view target = uri != nullptr ? uri : "";
    if (OwnAddress(target) || (page->automation_ && target == "about:blank")) {
      webkit_policy_decision_use(decision);
    } else if (OwnDownload(target)) {
      webkit_policy_decision_download(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }
  return FALSE;
}

gboolean MainPage::OnScriptMessage(WebKitUserContentManager* /*manager*/, JSCValue* value,
                                   WebKitScriptMessageReply* reply, gpointer self) {
  auto* page = static_cast<MainPage*>(self);
  JSCContext* context = jsc_value_get_context(value);
  std::string message;
  if (jsc_value_is_string(value)) {
    gchar* text = jsc_value_to_string(value);
    message = text != nullptr ? text : "";
    g_free(text);
  }
  auto answer = std::make_shared<PendingReply>(reply, context);
  // Messages come from the main frame's document of the application's own page; a page loaded some other
  // way (navigations elsewhere are refused anyway) gets a refusal.
  if (!page->FromOwnPage()) {
    answer->Send(PageBridge::Refuse(message));
    return TRUE;
  }
  page->bridge_->Handle(message, [answer](const std::string& text) { answer->Send(text); });
  return TRUE;
}

void MainPage::OnWebProcessTerminated(WebKitWebView* /*view*/, WebKitWebProcessTerminationReason reason,
                                      gpointer self) {
  auto* page = static_cast<MainPage*>(self);
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const auto now = std::chrono::steady_clock::now();
  while (!page->crashes_.empty() && now - page->crashes_.front() > kCrashWindow) page->crashes_.pop_front();
  page->crashes_.push_back(now);
  if (page->crashes_.size() > kCrashLimit || page->reload_source_ != 0) return;
  std::cerr << "velarn: the page's web process ended; the page is loaded again" << std::endl;
  page->reload_source_ = g_timeout_add(kReloadDelayMs, [](gpointer data) -> gboolean {
    auto* reloading = static_cast<MainPage*>(data);
    reloading->reload_source_ = 0;
    reloading->Load();
    return G_SOURCE_REMOVE;
  }, page);
}

void MainPage::ShowFault(const std::string& text) { bridge_->Fault(text); }

void MainPage::ShowSaved(const std::string& path) {
  const std::filesystem::path saved(path);
  bridge_->Downloaded(saved.filename().string(), saved.parent_path().string());
}

void MainPage::Push(const std::string& message) {
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "message", "s", message.c_str());
  // The web view only reads the arguments and never takes a floating reference: the reference stays ours
  // to release, or every push would stay in memory with its state.
  GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&dict));
  const std::string script(kBridgeReceiveScript);
  // The page may not be ready for events yet (it asks for the state itself when it starts), so a failed
  // call is of no concern.
  webkit_web_view_call_async_javascript_function(view_, script.c_str(), -1, arguments, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr);
  g_variant_unref(arguments);
}

}  // namespace Velarn::App
