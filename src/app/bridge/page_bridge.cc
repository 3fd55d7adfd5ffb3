#include "app/bridge/page_bridge.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <vector>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "app/app_texts.h"
#include "app/bridge/bridge_protocol.h"
#include "app/bridge/dispatcher.h"
#include "app/bridge/shell_services.h"
#include "app/core_runtime.h"
#include "app/preferences.h"
#include "app/shell/link_policy.h"
#include "core/base/errors.h"
#include "core/endpoints/operator_login.h"
#include "core/transfer/file_transfer.h"
#include "core/wire/message_json.h"

namespace Velarn::App {

namespace asio = boost::asio;
namespace json = boost::json;
using Bridge::Method;
using Core::Task;

namespace {

// State pushes of a busy session (a transfer changes its progress at every chunk) are at least this far
// apart; the page shows the latest state within this time.
constexpr std::chrono::milliseconds kPushInterval{40};

std::string MachineName() {
  std::array<char, HOST_NAME_MAX + 1> name{};
  if (gethostname(name.data(), name.size() - 1) != 0) return {};
  return name.data();
}

// Awaits one operation of the core and gives the page nothing back.
Task<json::value> Done(Task<void> operation) {
  co_await std::move(operation);
  co_return nullptr;
}

Task<json::value> TextResult(Task<std::string> operation) {
  auto text = co_await std::move(operation);
  co_return json::value(text);
}

// Core thread: the transfer of the host's connection now, held by the caller for as long as it
// works on it (a reconnection meanwhile closes it and brings another).
std::shared_ptr<Core::FileTransfer> CurrentTransfer(Core::AgentClient& agent) {
  auto files = agent.Files();
  if (!files) throw Core::InvalidOperationError(std::string(kNoTransferText));
  return files;
}

json::value OptionalJson(const Core::OptionalText& text) { return text ? json::value(*text) : json::value(nullptr); }

// The records in the wire's own JSON form, which the page reads with the same schema.
template <typename Record>
json::value RecordJson(const Record& record) {
  return json::parse(Core::MessageJsonContext::Default().Write(record));
}

// The host session's visible state as the page receives it: the members of the page's AgentState, and the
// file transfer's state once there is a transfer; `sequence` orders the states a page receives.
json::object AgentStateJson(const Core::AgentSnapshot& snapshot, const Core::FileTransfer* files,
                            std::uint64_t sequence) {
  json::object state;
  state["sequence"] = sequence;
  state["canHost"] = snapshot.CanHost;
  state["canControl"] = snapshot.CanControl;
  state["description"] = snapshot.Description;
  state["connectionEnabled"] = snapshot.ConnectionEnabled;
  state["connected"] = snapshot.Connected;
  state["status"] = snapshot.Status;
  state["error"] = OptionalJson(snapshot.Error);
  state["deviceId"] = OptionalJson(snapshot.DeviceId);
  state["secret"] = OptionalJson(snapshot.Secret);
  state["requester"] = OptionalJson(snapshot.Requester);
  state["requestId"] = OptionalJson(snapshot.RequestId);
  state["requestedControl"] = snapshot.RequestedControl;
  state["passwordStatus"] = snapshot.PasswordStatus;
  state["fixedPassword"] = snapshot.FixedPassword;
  state["sharing"] = snapshot.Sharing;
  state["details"] = RecordJson(snapshot.Details);
  if (files == nullptr) {
    state["files"] = nullptr;
  } else {
    // Read in one step: the page never sees one transfer's line beside another's figures.
    const auto seen = files->Snapshot();
    json::object transfer;
    transfer["status"] = seen.status;
    transfer["busy"] = seen.busy;
    transfer["transferred"] = seen.transferred;
    transfer["total"] = seen.total;
    transfer["pending"] = seen.pending ? RecordJson(*seen.pending) : json::value(nullptr);
    transfer["completedPath"] = OptionalJson(seen.completed_path);
    state["files"] = std::move(transfer);
  }
  return state;
}

}  // namespace

// Builds and sends the state pushes. After its construction it is used on the core thread only, and its
// last reference is released there, so its timer is never touched from two threads.
struct StatePusher : std::enable_shared_from_this<StatePusher> {
  StatePusher(Core::AgentClient& agent_ref, const Core::Executor& executor, IDispatcher& dispatcher_ref,
              std::function<void(std::string)> deliver_fn)
      : agent(agent_ref), timer(executor), dispatcher(dispatcher_ref), deliver(std::move(deliver_fn)) {}

  // Core thread: the state changed.
  void Request() {
    if (scheduled) return;
    scheduled = true;
    const auto due = last + kPushInterval;
    timer.expires_at(due);
    timer.async_wait([self = shared_from_this()](const boost::system::error_code& error) {
      self->scheduled = false;
      if (error || self->closed) return;
      self->last = std::chrono::steady_clock::now();
      self->dispatcher.Post([deliver = self->deliver, text = Bridge::EncodeEvent("state", self->State())] {
        deliver(text);
      });
    });
  }

  // Core thread: the current state, numbered.
  json::object State() { return AgentStateJson(agent.Snapshot(), agent.Files().get(), ++sequence); }

  Core::AgentClient& agent;
  asio::steady_timer timer;
  IDispatcher& dispatcher;
  std::function<void(std::string)> deliver;
  std::chrono::steady_clock::time_point last{};
  std::uint64_t sequence = 0;
  bool scheduled = false;
  bool closed = false;
};

struct PageBridge::Impl : std::enable_shared_from_this<Impl> {
  Impl(CoreHost& core_ref, IShellServices& shell_ref, IDispatcher& dispatcher_ref, Sink events_sink)
      : core(core_ref),
        runtime(core_ref.runtime()),
        agent(core_ref.Agent()),
        shell(shell_ref),
        dispatcher(dispatcher_ref),
        events(std::move(events_sink)) {}

  // The one reply of a call: delivered on the dispatcher's thread, and only while the bridge exists.
  class Responder {
   public:
    Responder(std::weak_ptr<Impl> owner, json::value id, Sink reply)
        : owner_(std::move(owner)), id_(std::move(id)), reply_(std::make_shared<Sink>(std::move(reply))) {}

    // Dispatcher thread, at once.
    void Ok(json::value result) const {
      if (!Live()) return;
      (*reply_)(Bridge::EncodeResult(id_, std::move(result)));
    }
    void Fail(const std::exception_ptr& failure) const {
      if (!Live()) return;
      const auto [kind, message] = Bridge::DescribeFailure(failure);
      (*reply_)(Bridge::EncodeError(id_, kind, message));
    }
    void Answer(const std::exception_ptr& failure, json::value result) const {
      if (failure) {
        Fail(failure);
      } else {
        Ok(std::move(result));
      }
    }
    // Any thread: hands the answer to the dispatcher's thread.
    void Post(std::exception_ptr failure, json::value result) const {
      auto owner = owner_.lock();
      if (!owner) return;
      owner->dispatcher.Post([self = *this, failure = std::move(failure), result = std::move(result)]() mutable {
        self.Answer(failure, std::move(result));
      });
    }

   private:
    bool Live() const {
      const auto owner = owner_.lock();
      return owner && !owner->stopped;
    }

    std::weak_ptr<Impl> owner_;
    json::value id_;
    std::shared_ptr<Sink> reply_;
  };

  using Handler = void (Impl::*)(json::array& args, const Responder& responder);

  void Start() {
    pusher = std::make_shared<StatePusher>(agent, runtime.Executor(), dispatcher,
                                           [weak = weak_from_this()](std::string text) {
                                             auto self = weak.lock();
                                             if (self && !self->stopped) self->events(std::move(text));
                                           });
    changed = agent.Changed.Subscribe([weak = std::weak_ptr<StatePusher>(pusher)] {
      // Raised inside the session's own step: the push is built on a later turn of the core thread.
      if (auto self = weak.lock()) {
        asio::post(self->timer.get_executor(), [self] { self->Request(); });
      }
    });
  }

  // Dispatcher thread. Another thread may still hold the bridge for a moment (an answer on its way to the
  // dispatcher): what it hands over after this finds the bridge stopped and reaches nobody.
  void Stop() {
    stopped = true;
    changed.Reset();
    // The pusher goes on the core thread, where its timer lives.
    asio::post(runtime.Executor(), [pusher = std::move(pusher)] {
      pusher->closed = true;
      pusher->timer.cancel();
    });
  }

  // Runs `operation` on the core thread and answers with its result.
  void OnCore(const Responder& responder, Task<json::value> operation) {
    asio::co_spawn(runtime.Executor(), std::move(operation),
                   [responder](std::exception_ptr failure, json::value result) {
                     responder.Post(std::move(failure), std::move(result));
                   });
  }

  // Runs `step` on the dispatcher's thread later, while the bridge exists.
  void Then(std::function<void(Impl&)> step) {
    dispatcher.Post([weak = weak_from_this(), step = std::move(step)] {
      auto self = weak.lock();
      if (self && !self->stopped) step(*self);
    });
  }

  static std::string Text(json::array& args, std::size_t index) {
    return std::string(args[index].as_string());
  }

  // ---- The page's start and the host session

  void Init(json::array&, const Responder& responder) {
    json::object result;
    result["machineName"] = MachineName();
    // Read once per page: a new page (the next window or the next start) sees a newly remembered relay.
    result["initialServer"] = shell.Prefs().Get(kRememberedRelayKey).value_or(shell.BuiltInRelay());
    OnCore(responder, [](json::object welcome, std::shared_ptr<StatePusher> states) -> Task<json::value> {
      welcome["state"] = states->State();
      co_return welcome;
    }(std::move(result), pusher));
  }

  void Ready(json::array&, const Responder& responder) {
    shell.EnsureStatusBar();
    responder.Ok(nullptr);
  }

  void RelayUri(json::array& args, const Responder& responder) {
    responder.Ok(json::value(Core::AgentClient::RelayUri(Text(args, 0))));
  }

  void Connect(json::array& args, const Responder& responder) {
    OnCore(responder, Done(agent.Connect(Text(args, 0), Text(args, 1))));
  }

  void Disconnect(json::array&, const Responder& responder) { OnCore(responder, Done(agent.Disconnect())); }

  // The answer names the request the owner saw; one that replaced it meanwhile is refused by the session.
  void Decide(json::array& args, const Responder& responder) {
    OnCore(responder, Done(agent.Decide(args[0].as_bool(), Text(args, 1), args[2].as_bool())));
  }

  void End(json::array&, const Responder& responder) { OnCore(responder, Done(agent.End())); }

  void SetPassword(json::array& args, const Responder& responder) {
    OnCore(responder, Done(agent.SetPassword(Text(args, 0))));
  }

  void WebDeviceLink(json::array& args, const Responder& responder) {
    OnCore(responder, TextResult(agent.WebDeviceLink(Text(args, 0))));
  }

  void CancelFile(json::array&, const Responder& responder) {
    OnCore(responder, [](Core::AgentClient& host) -> Task<json::value> {
      const auto files = CurrentTransfer(host);
      auto cancel = files->Cancel();
      co_await std::move(cancel);
      co_return nullptr;
    }(agent));
  }

  // ---- Operator sign-in

  void SignIn(json::array& args, const Responder& responder) {
    OnCore(responder, TextResult(Core::OperatorLogin::SignIn(Text(args, 0), Text(args, 1),
                                                             Text(args, 2), WebRequests())));
  }

  void SignOut(json::array& args, const Responder& responder) {
    OnCore(responder,
           Done(Core::OperatorLogin::SignOut(Text(args, 0), Text(args, 1), WebRequests())));
  }

  [[nodiscard]] Core::WebRequestSettings WebRequests() const {
    return Core::WebRequestSettings{.time_limit = runtime.Timings().web_request_limit};
  }

  // ---- The shell's callbacks

  void LoadSavedLogin(json::array& args, const Responder& responder) {
    // The key first: a refused relay address fails before the keyring is touched.
    const std::string key = Core::OperatorLogin::StorageKey(Text(args, 0));
    core.RunOnWorker([responder, key, &shell = shell] {
      try {
        const auto text = shell.ReadLogin(key);
        std::optional<Core::LoginCredentials> credentials;
        if (text) credentials = Core::MessageJsonContext::Default().ReadLoginCredentials(*text);
        json::value result = nullptr;
        if (credentials) {
          result = json::object{{"username", credentials->Username.value_or("")},
                                {"password", credentials->Password.value_or("")}};
        }
        responder.Post(nullptr, std::move(result));
      } catch (...) {
        responder.Post(std::current_exception(), nullptr);
      }
    });
  }

  void SaveLogin(json::array& args, const Responder& responder) {
    std::string relay = Text(args, 0);
    const std::string key = Core::OperatorLogin::StorageKey(relay);
    std::optional<std::string> value;
    if (args[1].is_object()) {
      const auto& object = args[1].as_object();
      const Core::LoginCredentials credentials{std::string(object.at("username").as_string()),
                                               std::string(object.at("password").as_string())};
      value = Core::MessageJsonContext::Default().WriteLoginCredentials(credentials);
    }
    core.RunOnWorker([weak = weak_from_this(), responder, key, value, relay, &shell = shell,
                      &dispatcher = dispatcher] {
      std::exception_ptr failure;
      try {
        shell.SaveLogin(key, value);
      } catch (...) {
        failure = std::current_exception();
      }
      // The preferences change only after the keyring did, on the dispatcher's thread.
      dispatcher.Post([weak, responder, failure, remembered = value.has_value(), relay] {
        auto self = weak.lock();
        if (!self) return;
        if (failure) {
          responder.Fail(failure);
          return;
        }
        try {
          self->Remember(relay, remembered);
          responder.Ok(nullptr);
        } catch (...) {
          responder.Fail(std::current_exception());
        }
      });
    });
  }

  // A remembered sign-in names its relay in the preferences; forgetting one removes that entry only when
  // it names the same relay, so another relay's remembered sign-in stays reachable.
  void Remember(const std::string& relay, bool remembered) {
    auto& prefs = shell.Prefs();
    if (remembered) {
      prefs.Set(kRememberedRelayKey, relay);
      return;
    }
    const auto stored = prefs.Get(kRememberedRelayKey);
    if (!stored) return;
    bool same = *stored == relay;
    if (!same) {
      try {
        same = Core::OperatorLogin::StorageKey(*stored) == Core::OperatorLogin::StorageKey(relay);
      } catch (const Core::InvalidArgumentError&) {
        same = false;
      }
    }
    if (same) prefs.Remove(kRememberedRelayKey);
  }

  void SendHostFile(json::array&, const Responder& responder) {
    shell.PickFile([weak = weak_from_this(), responder](std::optional<PickedFile> picked, std::exception_ptr failure) {
      auto self = weak.lock();
      if (!self) return;
      if (failure || !picked) {
        responder.Answer(failure, nullptr);
        return;
      }
      self->OnCore(responder, Offer(self->agent, std::move(*picked)));
    });
  }

  // The transfer opens the picked file itself, once and off this thread: a path swapped for a pipe or a link
  // after it was picked is refused, never waited on.
  static Task<json::value> Offer(Core::AgentClient& agent, PickedFile picked) {
    const auto files = CurrentTransfer(agent);
    auto offer = files->OfferFile(std::move(picked.path), std::move(picked.name));
    co_await std::move(offer);
    co_return nullptr;
  }

  // Accepts only the offer the owner saw: the save panel proposes that offer's own name, and the file is
  // taken only while that offer still waits. One that replaced it meanwhile is shown, never taken unseen.
  void ReceiveHostFile(json::array& args, const Responder& responder) {
    const auto offer = Core::MessageJsonContext::Default().ReadMessage(json::serialize(args[0]));
    std::optional<std::string> seen = offer ? offer->Id : std::nullopt;
    asio::co_spawn(runtime.Executor(), ShownOffer(agent, seen),
                   [weak = weak_from_this(), responder, seen](std::exception_ptr failure, std::string name) {
                     if (failure) {
                       responder.Post(std::move(failure), nullptr);
                       return;
                     }
                     auto owner = weak.lock();
                     if (!owner) return;
                     owner->Then([responder, seen, name = std::move(name)](Impl& self) mutable {
                       self.AskWhereToSave(responder, std::move(seen), std::move(name));
                     });
                   });
  }

  void AskWhereToSave(const Responder& responder, std::optional<std::string> seen, std::string name) {
    shell.SaveFile(std::move(name), [weak = weak_from_this(), responder, seen](std::optional<std::string> path,
                                                                               std::exception_ptr failure) {
      auto self = weak.lock();
      if (!self) return;
      if (failure || !path) {
        // A cancelled panel is no failure: the offer stays pending.
        responder.Answer(failure, nullptr);
        return;
      }
      self->OnCore(responder,
                   [](Core::AgentClient& host, std::optional<std::string> id,
                      std::string target) -> Task<json::value> {
                     const auto files = CurrentTransfer(host);
                     ShownOfferName(*files, id);
                     auto accept = files->Accept(std::move(target));
                     co_await std::move(accept);
                     co_return nullptr;
                   }(self->agent, seen, std::move(*path)));
    });
  }

  // Core thread: the name of the offer that waits, when it is the one with id `seen`.
  static std::string ShownOfferName(const Core::FileTransfer& files, const std::optional<std::string>& seen) {
    const auto pending = files.Pending();
    if (!pending) throw Core::InvalidOperationError(std::string(Core::TransferTexts::kNothingToAccept));
    if (!seen || pending->Id != seen) throw Core::InvalidOperationError(std::string(kOfferChangedText));
    return pending->Name.value_or(std::string());
  }

  static Task<std::string> ShownOffer(Core::AgentClient& host, std::optional<std::string> seen) {
    co_return ShownOfferName(*CurrentTransfer(host), seen);
  }

  void OpenReceivedFile(json::array& args, const Responder& responder) {
    if (args[0].is_null()) throw Core::InvalidArgumentError(std::string(kNotReceivedFileText));
    std::string path = Text(args, 0);
    // Only the file the host just received is shown; the page cannot point the file manager elsewhere.
    auto check = [](Core::AgentClient& host, std::string wanted) -> Task<json::value> {
      const auto files = host.Files();
      const auto completed = files ? files->CompletedPath() : std::nullopt;
      if (!completed || *completed != wanted) {
        throw Core::InvalidArgumentError(std::string(kNotReceivedFileText));
      }
      co_return json::value(wanted);
    };
    asio::co_spawn(runtime.Executor(), check(agent, std::move(path)),
                   [weak = weak_from_this(), responder](std::exception_ptr failure, json::value checked) {
                     if (failure) {
                       responder.Post(std::move(failure), nullptr);
                       return;
                     }
                     auto owner = weak.lock();
                     if (!owner) return;
                     owner->Then([responder, target = std::string(checked.as_string())](Impl& self) {
                       self.shell.RevealFile(target, [responder](std::exception_ptr error) {
                         responder.Answer(error, nullptr);
                       });
                     });
                   });
  }

  void OpenDevicePanel(json::array& args, const Responder& responder) {
    std::string link = CheckedDeviceLink(Text(args, 0));
    shell.OpenLink(std::move(link), [responder](bool opened) {
      if (opened) {
        responder.Ok(nullptr);
      } else {
        responder.Fail(std::make_exception_ptr(Core::InvalidOperationError(std::string(kOpenPanelFailedText))));
      }
    });
  }

  static Handler HandlerOf(Method method) {
    switch (method) {
      case Method::kInit: return &Impl::Init;
      case Method::kReady: return &Impl::Ready;
      case Method::kRelayUri: return &Impl::RelayUri;
      case Method::kConnect: return &Impl::Connect;
      case Method::kDisconnect: return &Impl::Disconnect;
      case Method::kDecide: return &Impl::Decide;
      case Method::kEnd: return &Impl::End;
      case Method::kSetPassword: return &Impl::SetPassword;
      case Method::kWebDeviceLink: return &Impl::WebDeviceLink;
      case Method::kCancelFile: return &Impl::CancelFile;
      case Method::kSignIn: return &Impl::SignIn;
      case Method::kSignOut: return &Impl::SignOut;
      case Method::kLoadSavedLogin: return &Impl::LoadSavedLogin;
      case Method::kSaveLogin: return &Impl::SaveLogin;
      case Method::kSendHostFile: return &Impl::SendHostFile;
      case Method::kReceiveHostFile: return &Impl::ReceiveHostFile;
      case Method::kOpenReceivedFile: return &Impl::OpenReceivedFile;
      case Method::kOpenDevicePanel: return &Impl::OpenDevicePanel;
    }
    throw Bridge::BridgeError(Bridge::kUnknownCallText);
  }

  void Handle(std::string_view message, Sink reply) {
    json::value id;
    Bridge::Call call;
    try {
      call = Bridge::ReadCall(message, id);
    } catch (...) {
      Responder(weak_from_this(), id, std::move(reply)).Fail(std::current_exception());
      return;
    }
    const Responder responder(weak_from_this(), call.id, std::move(reply));
    try {
      (this->*HandlerOf(call.method))(call.args, responder);
    } catch (...) {
      responder.Fail(std::current_exception());
    }
  }

  CoreHost& core;
  CoreHost::Runtime& runtime;
  Core::AgentClient& agent;
  IShellServices& shell;
  IDispatcher& dispatcher;
  Sink events;
  std::shared_ptr<StatePusher> pusher;
  Core::ChangedEvent::Subscription changed;
  // Set by the destructor of the bridge; read and written on the dispatcher's thread only.
  bool stopped = false;
};

PageBridge::PageBridge(CoreHost& core, IShellServices& shell, IDispatcher& dispatcher, Sink events)
    : impl_(std::make_shared<Impl>(core, shell, dispatcher, std::move(events))) {
  impl_->Start();
}

PageBridge::~PageBridge() { impl_->Stop(); }

void PageBridge::Handle(std::string_view message, Sink reply) { impl_->Handle(message, std::move(reply)); }

void PageBridge::Fault(std::string_view text) {
  impl_->events(Bridge::EncodeEvent("fault", json::string(text)));
}

void PageBridge::Downloaded(std::string_view name, std::string_view folder) {
  impl_->events(
      Bridge::EncodeEvent("downloaded", json::object{{"name", name}, {"folder", folder}}));
}

std::string PageBridge::Refuse(std::string_view message) {
  json::value id;
  try {
    Bridge::ReadCall(message, id);
  } catch (const Bridge::BridgeError&) {
    // The refusal names the call's id whenever the message had one.
  }
  return Bridge::EncodeError(id, Bridge::kBridgeKind, Bridge::kForeignPageText);
}

}  // namespace Velarn::App
