/*
 * Checks RelayUri, which turns the relay address a user enters into the WebSocket address to
 * connect to, through two tables. One pairs accepted spellings with their exact result; the other
 * lists addresses that must be refused, all with the same text. Together they pin the rule that
 * https works for any host while plain http needs a loopback one.
 */
#include "core/host/relay_address.h"

#include <gtest/gtest.h>

#include "core/base/errors.h"

namespace Velarn::Core {
namespace {

TEST(RelayAddressTest, TurnsAcceptedAddressesIntoTheWebSocketAddress) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://relay.example/", "wss://relay.example/ws"},
      {"HTTPS://Relay.Example/", "wss://relay.example/ws"},
      {"https://relay.example", "wss://relay.example/ws"},  // an empty path is the root
      {"https://relay.example:443/", "wss://relay.example/ws"},
      {"https://relay.example:8443/", "wss://relay.example:8443/ws"},
      {"https://relay.example/?", "wss://relay.example/ws"},  // an empty query counts as none
      {"https://relay.example/#", "wss://relay.example/ws"},
      {"http://localhost:5000/", "ws://localhost:5000/ws"},
      {"http://127.0.0.1:5000/", "ws://127.0.0.1:5000/ws"},
      {"http://127.9.9.9/", "ws://127.9.9.9/ws"},
      {"http://[::1]:5000/", "ws://[::1]:5000/ws"},
      {"http://[0:0:0:0:0:0:0:1]:5000/", "ws://[::1]:5000/ws"},
      {"https://10.0.0.5/", "wss://10.0.0.5/ws"},
  };
  // The try sits inside the loop, so a wrongly refused address is reported by name and the
  // remaining ones are still checked.
  for (const auto& [relay, expected] : cases) {
    try {
      EXPECT_EQ(RelayUri(relay), expected) << relay;
    } catch (const InvalidArgumentError&) {
      ADD_FAILURE() << "refused " << relay;
    }
  }
}

TEST(RelayAddressTest, RefusesEverythingElseWithTheBadRelayText) {
  const char* cases[] = {
      "",
      "relay.example",
      "/relative",
      "ftp://relay.example/",
      "wss://relay.example/",
      "http://relay.example/",       // plain http only on loopback
      "http://10.0.0.5/",
      "http://128.0.0.1/",
      "http://localhost.evil.example/",
      "https://user:pw@relay.example/",
      "https://relay.example/path",
      "https://relay.example//",
      "https://relay.example/?a=1",
      "https://relay.example/#frag",
      "https://relay.example:99999/",
      "https:///",
      "https://relay example/",
  };
  for (const auto* relay : cases) {
    try {
      RelayUri(relay);
      ADD_FAILURE() << "accepted " << relay;
    } catch (const InvalidArgumentError& e) {
      EXPECT_EQ(e.what(), std::string(kBadRelayText)) << relay;
    }
  }
}

}  // namespace
}  // namespace Velarn::Core
