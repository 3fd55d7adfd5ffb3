// The host side of the relay, for tests: it plays the relay's part of the host protocol on the
// relay double's WebSocket connections. It registers hosts (new device number, password and token,
// or the device a stored token names), starts a session after accept, answers password and link
// requests, and lets a test send anything to the host or drop it. Each behaviour can be scripted to
// misbehave.
//
// Devices are kept by number with their host connection. A viewer's join that names a registered, online
// device and its password (the one-time password or the fixed one) is paired with that host: the host gets
// the request, its accept starts the session on both sides (the viewer's start carries the granted control
// and the host's details), frames go from host to viewer, input from viewer to host, transfer messages both
// ways unchanged and in order, and either side leaving ends the session for the other. A history request
// with a token is answered with the list of devices (without one, see Script::page_history). Operators sign in
// and out at the relay's web endpoints; once an operator exists, only a token signed in and not yet signed out
// opens the history.
// Threading: the protocol runs on the relay double's thread; the test calls these methods from its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/wire/message.h"
#include "support/relay/relay_double.h"

namespace Velarn::Testing {

class RelayService {
 public:
  struct Device {
    std::string number;
    std::string password;
    std::string token;
    std::optional<std::string> fixed_password;
    bool online = false;
    std::string name;
  };

  // How the relay answers; read each time an answer is due, so a test may change it at any point.
  struct Script {
    enum class Registration { kReply, kSilent, kAbort };
    Registration registration = Registration::kReply;
    std::vector<std::string> before_registered;  // raw texts sent ahead of the reply
    bool reply_with_token = true;
    std::optional<Core::DeviceDetails> details;
    bool fixed_password = false;
    bool start_on_accept = true;
    enum class Link { kToken, kShortToken, kNonHexToken, kOtherId, kSilent, kError, kAbort };
    Link link = Link::kToken;
    enum class Password { kState, kError, kErrorWithoutText, kSilent };
    Password password = Password::kState;
    // Flip one bit of every forwarded file chunk (the receiver's digest check must catch it).
    bool corrupt_chunks = false;
    // Answer a history request without a token as a relay answers the page it serves: as that page's own
    // device (here the latest registered one: its number, name, password, state and details) with the list.
    bool page_history = false;
    // The relay's error reply to a link request (Link::kError).
    std::string link_error_text = "no link for you";
    // How a sign-in is answered: a token (or 401 for an unknown operator), a token reply over the client's
    // size limit, a reply that is no JSON, or a redirect to another origin.
    enum class SignIn { kToken, kOversize, kMalformed, kRedirect };
    SignIn sign_in = SignIn::kToken;
    // Each connection that reads a message while this is set reads nothing more (what its client sends backs
    // up once the socket buffers are full); connections after it read as usual once it is cleared.
    bool stop_reading = false;
  };

  explicit RelayService(RelayDouble& relay);
  RelayService(const RelayService&) = delete;
  RelayService& operator=(const RelayService&) = delete;
  ~RelayService();

  void Configure(const std::function<void(Script&)>& change);
  // Called on the relay's thread after each host registration (it must not call back into the service).
  void OnRegistered(std::function<void(const Device&)> registered);

  [[nodiscard]] std::vector<Device> Devices() const;
  // An operator who may sign in with `password`.
  void AddOperator(std::string user, std::string password);
  // The operator tokens signed in and not signed out.
  [[nodiscard]] std::vector<std::string> LiveTokens() const;

  // The token the relay handed out in its latest link reply.
  [[nodiscard]] std::optional<std::string> LastLinkToken() const;

  // To the latest host connection (nothing happens when there is none).
  void Send(const Core::Message& message);
  void SendRaw(std::string text);
  void SendBinary(std::string bytes);
  void Close();
  // Ends the TCP connection without a close handshake: Drop in order (the host reads the end of the
  // stream), Reset with a reset.
  void Drop();
  void Reset();

  // Every text message that hosts sent, parsed, in order (unparsable ones as a Message without
  // Kind).
  [[nodiscard]] std::vector<Core::Message> FromHosts() const;
  // Every binary frame that hosts sent, with its arrival time.
  [[nodiscard]] std::vector<Recorded> Frames() const;
  [[nodiscard]] std::size_t CountOf(std::string_view kind) const;
  // Waits until the hosts sent at least `count` messages of `kind`.
  bool WaitForKind(std::string_view kind, std::size_t count = 1,
                   std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  struct State;

 private:
  RelayDouble& relay_;
  std::shared_ptr<State> state_;
};

}  // namespace Velarn::Testing
