#include "support/relay/relay_service.h"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "core/base/base64.h"
#include "core/base/errors.h"
#include "core/base/ids.h"
#include "core/endpoints/operator_login.h"
#include "core/wire/message_json.h"

namespace Velarn::Testing {

namespace asio = boost::asio;
using Core::Message;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

std::string Json(const Message& message) {
  return Core::MessageJsonContext::Default().WriteMessage(message);
}

// Turns a read failure into nullopt, so the reader can skip a malformed message instead of losing
// the session to an exception.
std::optional<Message> Parse(const std::string& text) {
  try {
    return Core::MessageJsonContext::Default().ReadMessage(text);
  } catch (const Core::Error&) {
    return std::nullopt;
  }
}

// Leading zeros can occur, so the result stays text and is not a number to convert.
std::string Digits(std::size_t count) {
  static std::mt19937_64 random{std::random_device{}()};
  std::string text;
  for (std::size_t i = 0; i < count; ++i) text += static_cast<char>('0' + random() % 10);
  return text;
}

// What the writer of a host connection does next.
struct Outgoing {
  enum class Kind { kText, kBinary, kClose, kAbort, kReset } kind;
  std::string bytes;
};

// One host connection: its reader plays the protocol, its writer sends whatever is queued, in
// order.
struct HostLink {
  // The timer is set to a time that never comes: it serves as a signal, and cancelling it wakes
  // the writer.
  HostLink(RelayConnection& c, const asio::any_io_executor& executor)
      : connection(c), wake(executor, std::chrono::steady_clock::time_point::max()) {}
  // Valid only while the script runs. Serve() returns when both coroutines have ended, and the
  // connection goes after that.
  RelayConnection& connection;
  std::deque<Outgoing> outbox;
  asio::steady_timer wake;
  bool closed = false;
  // Stays set once it is set, even if the script's stop_reading is turned off again.
  bool reading_stopped = false;

  // Pairing: a host's current viewer or a viewer's host, and what the session needs of each side.
  bool viewer = false;
  // Weak, because two paired links that owned each other would never be freed.
  std::weak_ptr<HostLink> partner;
  // Set on the host's link by each join; an accept or deny counts for the viewer only if it names
  // this id.
  std::string request_id;
  // Set on both sides when the host accepts. Until then the two are paired, but nothing is
  // forwarded between them.
  bool started = false;
  bool control_wish = false;           // viewer: what the join asked for
  bool can_control = false;            // host: what its registration offered
  Core::DeviceDetailsPtr details;      // host: its registered details

  // Call it on the relay's thread only, since neither the deque nor the timer is locked. If the
  // writer is in the middle of a send, the cancel wakes nobody, but the writer looks at the outbox
  // again before it waits.
  void Push(Outgoing outgoing) {
    outbox.push_back(std::move(outgoing));
    wake.cancel();
  }
};

}  // namespace

struct RelayService::State {
  mutable std::mutex mutex;
  Script script;
  std::map<std::string, Device> devices;                 // by number
  std::map<std::string, std::weak_ptr<HostLink>> hosts;  // by number: the device's host connection
  std::weak_ptr<HostLink> latest;
  std::weak_ptr<HostLink> latest_host;  // the latest connection that registered
  std::string latest_number;            // the device it registered as
  std::optional<std::string> last_link_token;
  std::function<void(const Device&)> registered;  // called with the lock held
  std::map<std::string, std::string> operators;   // user -> password
  std::set<std::string> tokens;                   // operator tokens signed in and not signed out

  Task<void> Serve(RelayConnection& connection) {
    auto link = std::make_shared<HostLink>(connection, co_await asio::this_coro::executor);
    {
      std::lock_guard lock(mutex);
      // The newest connection gets what a test sends, even before it has said anything; a join or
      // history request turns this back to the latest host.
      latest = link;
    }
    // Completes when both coroutines have ended; an exception in one cancels the other.
    auto both = Read(link) && Write(link);
    co_await std::move(both);
  }

  Task<void> Write(std::shared_ptr<HostLink> link) {
    for (;;) {
      while (!link->outbox.empty()) {
        auto next = std::move(link->outbox.front());
        link->outbox.pop_front();
        switch (next.kind) {
          case Outgoing::Kind::kText:
            co_await link->connection.SendText(std::move(next.bytes));
            break;
          case Outgoing::Kind::kBinary:
            co_await link->connection.SendBinary(std::move(next.bytes));
            break;
          case Outgoing::Kind::kClose:
            co_await link->connection.SendClose(1000);
            break;
          case Outgoing::Kind::kAbort:
            link->connection.Abort();
            break;
          case Outgoing::Kind::kReset:
            link->connection.Reset();
            break;
        }
      }
      if (link->closed) co_return;
      link->wake.expires_at(std::chrono::steady_clock::time_point::max());
      boost::system::error_code ignored;
      co_await link->wake.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
  }

  Task<void> Read(std::shared_ptr<HostLink> link) {
    std::string number;
    for (;;) {
      auto record = co_await link->connection.Read();
      if (!record) break;
      {
        std::lock_guard lock(mutex);
        link->reading_stopped = link->reading_stopped || script.stop_reading;
      }
      if (link->reading_stopped) {
        // Until the connection goes (its session is destroyed with the relay double).
        co_await link->connection.Sleep(std::chrono::hours(24));
        break;
      }
      if (!record->text) {
        std::lock_guard lock(mutex);
        auto viewer = link->partner.lock();
        if (!link->viewer && viewer && viewer->started) viewer->Push({Outgoing::Kind::kBinary, record->bytes});
        continue;
      }
      auto message = Parse(record->bytes);
      if (!message || !message->Kind) continue;
      std::lock_guard lock(mutex);
      const auto& kind = *message->Kind;
      if (kind.starts_with(Core::Shared::kTransferPrefix)) {
        // Unchanged and in order, to the other side of a running session.
        if (auto other = link->partner.lock(); other && link->started) {
          if (script.corrupt_chunks && kind == Core::Shared::kTransferChunk && message->Data) {
            auto bytes = Core::Base64Decode(*message->Data);
            if (!bytes.empty()) bytes[0] ^= 1;
            message->Data = Core::Base64Encode(bytes);
            other->Push({Outgoing::Kind::kText, Json(*message)});
          } else {
            other->Push({Outgoing::Kind::kText, record->bytes});
          }
        }
        continue;
      }
      if (kind == Core::Shared::kKindJoin) {
        Join(link, *message);
        continue;
      }
      if (kind == Core::Shared::kKindHistory) {
        History(link, *message);
        continue;
      }
      if (link->viewer) {
        if (auto host = link->partner.lock(); host && link->started && kind == Core::Shared::kKindInput) {
          host->Push({Outgoing::Kind::kText, record->bytes});
        }
        continue;
      }
      if (kind == Core::Shared::kKindRegister) {
        for (const auto& text : script.before_registered) link->Push({Outgoing::Kind::kText, text});
        if (script.registration == Script::Registration::kAbort) {
          link->Push({Outgoing::Kind::kAbort, {}});
          continue;
        }
        if (script.registration == Script::Registration::kSilent) continue;
        Device* device = nullptr;
        for (auto& [key, known] : devices) {
          if (message->Token && known.token == *message->Token) device = &known;
        }
        if (!device) {
          auto fresh =
              Device{Digits(9), Digits(12), Core::NewGuid() + Core::NewGuid(), std::nullopt, false};
          device = &devices.emplace(fresh.number, fresh).first->second;
        }
        device->online = true;
        device->name = message->Name.value_or("");
        number = device->number;
        hosts[number] = link;
        latest_host = link;
        latest_number = number;
        if (registered) registered(*device);
        link->can_control = message->Control;
        link->details = message->Details;
        Message reply{.Kind = std::string(Core::Shared::kKindRegistered),
                      .Id = device->number,
                      .Secret = device->password,
                      .FixedPassword = script.fixed_password};
        if (script.reply_with_token) reply.Token = device->token;
        if (script.details)
          reply.Details = std::make_shared<const Core::DeviceDetails>(*script.details);
        link->Push({Outgoing::Kind::kText, Json(reply)});
      } else if (kind == Core::Shared::kKindAccept) {
        if (script.start_on_accept) {
          const Message started{.Kind = std::string(Core::Shared::kKindStarted)};
          link->Push({Outgoing::Kind::kText, Json(started)});
          auto viewer = link->partner.lock();
          if (viewer && message->Id == link->request_id) {
            link->started = viewer->started = true;
            const Message to_viewer{.Kind = std::string(Core::Shared::kKindStarted),
                                    .Control = viewer->control_wish && link->can_control,
                                    .Details = link->details};
            viewer->Push({Outgoing::Kind::kText, Json(to_viewer)});
          }
        }
      } else if (kind == Core::Shared::kKindDeny) {
        auto viewer = link->partner.lock();
        if (viewer && message->Id == link->request_id) {
          Unpair(link, viewer);
          const Message refused{.Kind = std::string(Core::Shared::kKindError), .Text = std::string(kDeclinedText)};
          viewer->Push({Outgoing::Kind::kText, Json(refused)});
        }
      } else if (kind == Core::Shared::kKindEnd) {
        if (auto viewer = link->partner.lock()) {
          Unpair(link, viewer);
          const Message ended{.Kind = std::string(Core::Shared::kKindEnded), .Text = std::string(kHostEndedText)};
          viewer->Push({Outgoing::Kind::kText, Json(ended)});
        }
      } else if (kind == Core::Shared::kKindPassword) {
        Message reply{.Kind = std::string(Core::Shared::kKindPasswordState)};
        switch (script.password) {
          case Script::Password::kState:
            reply.FixedPassword = message->Secret && !message->Secret->empty();
            if (auto it = devices.find(number); it != devices.end()) {
              it->second.fixed_password = reply.FixedPassword ? message->Secret : std::nullopt;
            }
            break;
          case Script::Password::kError:
            reply =
                Message{.Kind = std::string(Core::Shared::kKindError), .Text = "password refused"};
            break;
          case Script::Password::kErrorWithoutText:
            reply = Message{.Kind = std::string(Core::Shared::kKindError)};
            break;
          case Script::Password::kSilent:
            continue;
        }
        link->Push({Outgoing::Kind::kText, Json(reply)});
      } else if (kind == Core::Shared::kKindLink) {
        auto token = Core::NewGuid() + Core::NewGuid();
        Message reply{.Kind = std::string(Core::Shared::kKindLink), .Id = message->Id};
        switch (script.link) {
          case Script::Link::kToken:
            break;
          case Script::Link::kShortToken:
            token.pop_back();
            break;
          case Script::Link::kNonHexToken:
            token.back() = 'g';
            break;
          case Script::Link::kOtherId:
            reply.Id = Core::NewGuid();
            break;
          case Script::Link::kSilent:
            continue;
          case Script::Link::kError:
            reply = Message{.Kind = std::string(Core::Shared::kKindError), .Text = script.link_error_text};
            break;
          case Script::Link::kAbort:
            link->Push({Outgoing::Kind::kAbort, {}});
            continue;
        }
        if (reply.Kind == Core::Shared::kKindLink) {
          reply.Text = token;
          last_link_token = token;
        }
        link->Push({Outgoing::Kind::kText, Json(reply)});
      }
    }
    std::lock_guard lock(mutex);
    if (auto it = devices.find(number); it != devices.end() && hosts[number].lock() == link) it->second.online = false;
    // Leaving ends the session for the other side.
    if (auto other = link->partner.lock()) {
      Unpair(link, other);
      const Message ended{.Kind = std::string(Core::Shared::kKindEnded),
                          .Text = std::string(link->viewer ? kViewerLeftText : kHostLeftText)};
      other->Push({Outgoing::Kind::kText, Json(ended)});
    }
    link->closed = true;
    link->wake.cancel();
  }

  static constexpr std::string_view kRefusedText = "The device number or password is not right.";
  static constexpr std::string_view kBusyText = "The device is in another session.";
  static constexpr std::string_view kDeclinedText = "The host declined the request.";
  static constexpr std::string_view kHostEndedText = "The host ended the session.";
  static constexpr std::string_view kHostLeftText = "The host went offline.";
  static constexpr std::string_view kViewerLeftText = "The viewer left.";
  static constexpr std::string_view kSignInText = "Sign in to see your devices.";

  // Clears both directions together, so neither side goes on forwarding to the other. request_id
  // stays, and the next join overwrites it.
  static void Unpair(const std::shared_ptr<HostLink>& a, const std::shared_ptr<HostLink>& b) {
    a->partner.reset();
    b->partner.reset();
    a->started = b->started = false;
  }

  // With the lock held. A join names an online device and one of its passwords, or it is refused.
  void Join(const std::shared_ptr<HostLink>& viewer, const Message& join) {
    // Set even if the join is refused, and never cleared: from here on the connection is treated
    // as a viewer.
    viewer->viewer = true;
    latest = latest_host;  // what a test sends goes to hosts, never to a viewer
    const Device* device = nullptr;
    if (join.Id) {
      if (auto it = devices.find(*join.Id); it != devices.end()) device = &it->second;
    }
    auto host = device ? hosts[device->number].lock() : nullptr;
    // join.Secret is tested first because two empty optionals compare equal: without the test, a
    // join with no secret would match a device with no fixed password.
    const bool password_ok =
        device && join.Secret && (*join.Secret == device->password || join.Secret == device->fixed_password);
    // An unknown number, an offline device and a wrong password all get the same text, so the
    // viewer cannot tell them apart.
    if (!device || !device->online || !host || host->closed || !password_ok) {
      const Message refused{.Kind = std::string(Core::Shared::kKindError), .Text = std::string(kRefusedText)};
      viewer->Push({Outgoing::Kind::kText, Json(refused)});
      return;
    }
    // A host is busy from the moment a viewer is paired with it, even while the request is
    // unanswered. A viewer whose link is gone no longer counts.
    if (host->partner.lock()) {
      const Message busy{.Kind = std::string(Core::Shared::kKindError), .Text = std::string(kBusyText)};
      viewer->Push({Outgoing::Kind::kText, Json(busy)});
      return;
    }
    viewer->control_wish = join.Control;
    viewer->partner = host;
    host->partner = viewer;
    // A fresh id for each join, so a late accept or deny of the previous one does not match.
    host->request_id = Core::NewGuid();
    const Message request{.Kind = std::string(Core::Shared::kKindRequest),
                          .Id = host->request_id,
                          .Name = join.Name,
                          .Control = join.Control};
    // The viewer hears nothing yet; its answer follows when the host accepts, denies, ends or
    // leaves.
    host->Push({Outgoing::Kind::kText, Json(request)});
  }

  HttpResponse SignIn(const HttpRequest& request) {
    std::lock_guard lock(mutex);
    switch (script.sign_in) {
      case Script::SignIn::kOversize:
        return HttpResponse{200, R"({"token":")" + std::string(Core::OperatorLogin::kMaxReplyBytes, 'a') + R"("})"};
      case Script::SignIn::kMalformed:
        return HttpResponse{200, "<html>signed in</html>", "text/html"};
      case Script::SignIn::kRedirect: {
        // Another origin: a port of this computer where nothing listens.
        HttpResponse moved{307, ""};
        moved.headers["Location"] = "http://127.0.0.1:9" + std::string(Core::OperatorLogin::kSignInPath);
        return moved;
      }
      case Script::SignIn::kToken:
        break;
    }
    std::optional<Core::LoginCredentials> credentials;
    try {
      credentials = Core::MessageJsonContext::Default().ReadLoginCredentials(request.body);
    } catch (const Core::Error&) {
      return HttpResponse{400, ""};
    }
    const auto found = credentials && credentials->Username ? operators.find(*credentials->Username)
                                                            : operators.end();
    if (found == operators.end() || !credentials->Password || *credentials->Password != found->second) {
      return HttpResponse{401, ""};
    }
    const auto token = Core::NewGuid() + Core::NewGuid();
    tokens.insert(token);
    Core::LoginToken reply;
    reply.Token = token;
    return HttpResponse{200, Core::MessageJsonContext::Default().WriteLoginToken(reply)};
  }

  HttpResponse SignOut(const HttpRequest& request) {
    std::lock_guard lock(mutex);
    try {
      const auto token = Core::MessageJsonContext::Default().ReadLoginToken(request.body);
      if (token && token->Token) tokens.erase(*token->Token);
    } catch (const Core::Error&) {
      return HttpResponse{400, ""};
    }
    return HttpResponse{200, ""};
  }

  // With the lock held. Every registered device, for any token (once operators exist, a live one); no token,
  // no list (unless the relay serves the page of its latest device).
  void History(const std::shared_ptr<HostLink>& link, const Message& request) {
    latest = latest_host;
    const bool page = script.page_history && devices.contains(latest_number);
    const bool signed_out = request.Token && !request.Token->empty() && !operators.empty() &&
                            !tokens.contains(*request.Token);
    if (((!request.Token || request.Token->empty()) && !page) || signed_out) {
      const Message refused{.Kind = std::string(Core::Shared::kKindError), .Text = std::string(kSignInText)};
      link->Push({Outgoing::Kind::kText, Json(refused)});
      return;
    }
    auto list = std::make_shared<Core::DeviceList>();
    for (const auto& [number, device] : devices) {
      Core::DeviceInfo info;
      info.Id = number;
      info.Name = device.name;
      info.Online = device.online;
      list->push_back(std::make_shared<const Core::DeviceInfo>(info));
    }
    Message reply{.Kind = std::string(Core::Shared::kKindHistory), .Devices = list};
    if (!request.Token || request.Token->empty()) {
      const auto& own = devices.at(latest_number);
      reply.Id = own.number;
      reply.Name = own.name;
      reply.Secret = own.password;
      reply.Online = own.online;
      reply.Platform = std::string(Core::Shared::kDevicePlatform);
      if (auto host = hosts[own.number].lock()) reply.Details = host->details;
    }
    link->Push({Outgoing::Kind::kText, Json(reply)});
  }
};

RelayService::RelayService(RelayDouble& relay) : relay_(relay), state_(std::make_shared<State>()) {
  relay_.OnConnection(
      [state = state_](RelayConnection& connection) { return state->Serve(connection); });
  relay_.OnHttp(std::string(Core::OperatorLogin::kSignInPath),
                [state = state_](HttpRequest request) -> Task<HttpResponse> { co_return state->SignIn(request); });
  relay_.OnHttp(std::string(Core::OperatorLogin::kSignOutPath),
                [state = state_](HttpRequest request) -> Task<HttpResponse> { co_return state->SignOut(request); });
}

void RelayService::AddOperator(std::string user, std::string password) {
  std::lock_guard lock(state_->mutex);
  state_->operators[std::move(user)] = std::move(password);
}

std::vector<std::string> RelayService::LiveTokens() const {
  std::lock_guard lock(state_->mutex);
  return {state_->tokens.begin(), state_->tokens.end()};
}

RelayService::~RelayService() = default;

void RelayService::Configure(const std::function<void(Script&)>& change) {
  std::lock_guard lock(state_->mutex);
  // Runs with the lock held, so `change` must not call back into methods that take it. Open
  // connections see the new settings from their next message on.
  change(state_->script);
}

std::vector<RelayService::Device> RelayService::Devices() const {
  std::lock_guard lock(state_->mutex);
  std::vector<Device> devices;
  for (const auto& [number, device] : state_->devices) devices.push_back(device);
  return devices;
}

std::optional<std::string> RelayService::LastLinkToken() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_link_token;
}

namespace {
void PostToLatest(RelayDouble& relay, const std::shared_ptr<RelayService::State>& state,
                  Outgoing outgoing) {
  // Links belong to the relay's thread, so the push is posted there. The target is picked when the
  // handler runs, not at the call, and with no live connection the item is dropped silently.
  asio::post(relay.Context(), [state, outgoing = std::move(outgoing)]() mutable {
    std::shared_ptr<HostLink> link;
    {
      std::lock_guard lock(state->mutex);
      link = state->latest.lock();
    }
    if (link && !link->closed) link->Push(std::move(outgoing));
  });
}
}  // namespace

void RelayService::Send(const Message& message) {
  PostToLatest(relay_, state_, {Outgoing::Kind::kText, Json(message)});
}
void RelayService::OnRegistered(std::function<void(const Device&)> registered) {
  std::lock_guard lock(state_->mutex);
  state_->registered = std::move(registered);
}

void RelayService::SendRaw(std::string text) {
  PostToLatest(relay_, state_, {Outgoing::Kind::kText, std::move(text)});
}
void RelayService::SendBinary(std::string bytes) {
  PostToLatest(relay_, state_, {Outgoing::Kind::kBinary, std::move(bytes)});
}
void RelayService::Close() { PostToLatest(relay_, state_, {Outgoing::Kind::kClose, {}}); }
void RelayService::Drop() { PostToLatest(relay_, state_, {Outgoing::Kind::kAbort, {}}); }
void RelayService::Reset() { PostToLatest(relay_, state_, {Outgoing::Kind::kReset, {}}); }

std::vector<Message> RelayService::FromHosts() const {
  std::vector<Message> messages;
  // Takes in the text messages of all connections, those of viewers too, and depends on the
  // relay's recording being on.
  for (const auto& record : relay_.Received()) {
    if (!record.text) continue;
    // Unreadable text becomes an empty message instead of being skipped, so positions still match
    // the text messages received.
    messages.push_back(Parse(record.bytes).value_or(Message{}));
  }
  return messages;
}

std::vector<Recorded> RelayService::Frames() const {
  std::vector<Recorded> frames;
  for (auto& record : relay_.Received()) {
    if (!record.text) frames.push_back(record);
  }
  return frames;
}

std::size_t RelayService::CountOf(std::string_view kind) const {
  std::size_t count = 0;
  for (const auto& message : FromHosts()) count += message.Kind && *message.Kind == kind ? 1 : 0;
  return count;
}

bool RelayService::WaitForKind(std::string_view kind, std::size_t count,
                               std::chrono::milliseconds limit) const {
  // The condition runs with the relay's mutex held, so it counts in the list it is given;
  // CountOf() would call Received() and lock that mutex again. The count covers everything since
  // the start, so waiting for a second registration takes a count of 2.
  return relay_.WaitUntil(
      [&](const std::vector<Recorded>& received, std::size_t) {
        std::size_t seen = 0;
        for (const auto& record : received) {
          if (!record.text) continue;
          auto message = Parse(record.bytes);
          if (message && message->Kind && *message->Kind == kind) ++seen;
        }
        return seen >= count;
      },
      limit);
}

}  // namespace Velarn::Testing
