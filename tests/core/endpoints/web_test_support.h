// Helpers of the web client tests: running a coroutine to its end on a test's io_context, relay
// endpoints that play a scripted reply and record the requests, and the relay double over http or
// https.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/errors.h"
#include "core/endpoints/http_client.h"
#include "support/relay/relay_double.h"
#include "support/run_to_end.h"
#include "support/tls/test_pki.h"

namespace Velarn::Core {

using Testing::RunToEnd;

// One path of the relay double: answers every request with the current reply and records it.
class ScriptedEndpoint {
 public:
  ScriptedEndpoint(Testing::RelayDouble& relay, const std::string& path) {
    relay.OnHttp(
        path,
        [state = state_](Testing::HttpRequest request) -> Testing::Task<Testing::HttpResponse> {
          Testing::HttpResponse reply;
          {
            std::lock_guard lock(state->mutex);
            state->requests.push_back(std::move(request));
            reply = state->reply;
          }
          co_return reply;
        });
  }

  void Reply(Testing::HttpResponse reply) {
    std::lock_guard lock(state_->mutex);
    state_->reply = std::move(reply);
  }
  [[nodiscard]] std::vector<Testing::HttpRequest> Requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
  }

 private:
  struct State {
    std::mutex mutex;
    Testing::HttpResponse reply;
    std::vector<Testing::HttpRequest> requests;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline Testing::HttpResponse Answer(int status, std::string body) {
  Testing::HttpResponse reply;
  reply.status = status;
  reply.body = std::move(body);
  return reply;
}

// A relay double over plain http on loopback, or over https with a throw-away CA that the settings
// trust.
class WebRelay {
 public:
  explicit WebRelay(bool secure) : relay_(Options(secure)) {
    if (secure) settings_.extra_ca_file = pki_->ca_file;
  }
  Testing::RelayDouble& Relay() { return relay_; }
  [[nodiscard]] std::string Address() const { return relay_.Address(); }
  [[nodiscard]] const WebRequestSettings& Settings() const { return settings_; }
  WebRequestSettings& Settings() { return settings_; }

 private:
  Testing::RelayDouble::Options Options(bool secure) {
    Testing::RelayDouble::Options options;
    if (secure) {
      pki_ = Testing::MakeTestPki(dir_.Path());
      options.certificate_file = pki_->certificate_file;
      options.key_file = pki_->key_file;
    }
    return options;
  }

  Testing::TempDir dir_;
  std::optional<Testing::TestPki> pki_;
  WebRequestSettings settings_;
  Testing::RelayDouble relay_;
};

// Names the http and https instances of a test parameterised on the scheme.
inline std::string SchemeName(const ::testing::TestParamInfo<bool>& scheme) {
  return scheme.param ? "https" : "http";
}

// Runs `call` and yields the error it raised; fails the test when it raised none or another type.
template <typename E, typename F>
E Raised(F&& call) {
  try {
    call();
  } catch (const E& error) {
    return error;
  } catch (const std::exception& other) {
    ADD_FAILURE() << "raised another error: " << typeid(other).name() << ": " << other.what();
    throw;
  }
  ADD_FAILURE() << "raised nothing";
  throw std::logic_error("no error");
}

}  // namespace Velarn::Core
