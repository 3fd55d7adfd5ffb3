// Host pieces without a relay: device details, the version check, Connect's checks and Disconnect
// when nothing runs.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "core/host/agent_texts.h"
#include "core/host/device_details.h"
#include "core/host/device_state.h"
#include "core/support/host_fixture.h"

namespace Velarn::Core {
namespace {

using Testing::HostFixture;

// The two flags come in the order up, loopback, so `true, true` is a running loopback interface
// and `false, false` an ordinary one that is down. The lists are taken by value and moved into the
// result.
NetworkInterface Interface(std::string name, bool up, bool loopback,
                           std::vector<std::array<std::uint8_t, 4>> v4,
                           std::vector<std::uint8_t> hardware) {
  return NetworkInterface{std::move(name), up, loopback, std::move(v4), std::move(hardware)};
}

TEST(DeviceDetailsTest, SelectsUpNonLoopbackIpv4AndDistinctSixByteHardwareAddresses) {
  const std::vector<NetworkInterface> interfaces{
      Interface("lo", true, true, {{127, 0, 0, 1}}, {0, 0, 0, 0, 0, 0}),
      Interface("eth0", true, false, {{192, 168, 1, 20}, {127, 0, 0, 2}, {169, 254, 3, 4}},
                {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}),
      Interface("eth1", false, false, {{10, 0, 0, 1}}, {1, 2, 3, 4, 5, 6}),  // down
      Interface("br0", true, false, {{192, 168, 1, 20}},
                {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}),                           // same MAC
      Interface("ib0", true, false, {}, {1, 2, 3, 4, 5, 6, 7, 8}),               // 8-byte address
      Interface("tun0", true, false, {{10, 8, 0, 1}}, {}),                       // no address
      Interface("null", true, false, {}, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),  // excluded
  };
  const auto details = SelectDeviceDetails(interfaces, "alice");
  EXPECT_EQ(details.LocalAddresses, "192.168.1.20, 169.254.3.4, 192.168.1.20, 10.8.0.1");
  EXPECT_EQ(details.MacAddresses, "001A2B3C4D5E");
  EXPECT_EQ(details.User, "alice");
  EXPECT_EQ(details.PublicAddress, Shared::kNoValue);
}

TEST(DeviceDetailsTest, EdgeCasesOfListsAndLimits) {
  // Only loopback or down: empty texts, not the no-value text.
  auto details =
      SelectDeviceDetails(std::vector{Interface("lo", true, true, {{127, 0, 0, 1}}, {})}, "bob");
  EXPECT_EQ(details.LocalAddresses, "");
  EXPECT_EQ(details.MacAddresses, "");
  // A listing that failed: the no-value text for the lists, the user still filled in.
  details = SelectDeviceDetails(std::nullopt, std::string(81, 'u'));
  EXPECT_EQ(details.LocalAddresses, Shared::kNoValue);
  EXPECT_EQ(details.MacAddresses, Shared::kNoValue);
  EXPECT_EQ(details.User, std::string(80, 'u'));
  // Long lists are cut to exactly 256 units, inside an entry if need be.
  std::vector<std::array<std::uint8_t, 4>> many(40, {192, 168, 100, 200});
  // Each address has 15 characters and each separator 2, so 40 entries would need 40 * 15 + 39 * 2
  // = 678. The limit of 256 holds 15 entries with their separators (255) plus the first character
  // of the sixteenth.
  details = SelectDeviceDetails(std::vector{Interface("eth0", true, false, many, {})}, "u");
  EXPECT_EQ(details.LocalAddresses->size(), 256u);
  EXPECT_TRUE(details.LocalAddresses->starts_with("192.168.100.200, 192.168.100.200"));
}

// Reads the real interfaces of the machine that runs the test, so it can only check what must hold
// on any host, not particular addresses.
TEST(DeviceDetailsTest, ThisMachineNeverReportsLoopbackOrAPublicAddress) {
  const auto details = AgentClient::ReadDeviceDetails();
  EXPECT_EQ(details.PublicAddress, Shared::kNoValue);
  // Has to be a fatal assertion, because the next line dereferences the optional.
  ASSERT_TRUE(details.LocalAddresses);
  EXPECT_EQ(details.LocalAddresses->find("127."), std::string::npos);
}

using HostConnectTest = HostFixture;

// Each case puts something at the same path and then reads it. ReadText must either return the
// expected text or throw an IoError whose message is the refusal's text followed by the path; a
// missing file is neither, and gives an empty optional.
TEST(DeviceStateTest, AStateFileIsReadOnlyWhenItIsAPrivateRegularFileOfATokensSize) {
  namespace fs = std::filesystem;
  Testing::TempDir dir;
  const auto path = dir.Path() + "/state.device";
  // The temporary stream is closed at the end of its statement, so the text is on file before the
  // mode changes. Setting the mode explicitly makes it exact whatever the umask, and doing it last
  // lets even the 0400 case be written first.
  auto write = [&](const std::string& text, unsigned mode) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
  };
  struct Case {
    std::string name;
    std::function<void()> make;
    std::optional<std::string> text;  // what is read
    std::string_view refused;         // else the refusal's text
  };
  // Exactly the largest accepted size; the case with one more byte pins the limit from the other
  // side.
  const auto full = std::string(DeviceState::kMaxTokenBytes, 't');
  std::vector<Case> cases{
      {"owner-only file", [&] { write("token", 0600); }, "token", {}},
      {"read-only for its owner", [&] { write("token", 0400); }, "token", {}},
      {"a token's size", [&] { write(full, 0600); }, full, {}},
      {"one byte more", [&] { write(full + "t", 0600); }, std::nullopt, AgentTexts::kStateTooLarge},
      {"readable by the group", [&] { write("token", 0640); }, std::nullopt,
       AgentTexts::kStateOpenToOthers},
      {"readable by others", [&] { write("token", 0604); }, std::nullopt,
       AgentTexts::kStateOpenToOthers},
      {"writable by the group", [&] { write("token", 0620); }, std::nullopt,
       AgentTexts::kStateOpenToOthers},
      {"a FIFO (would block the reader for good)", [&] { ::mkfifo(path.c_str(), 0600); },
       std::nullopt, AgentTexts::kStateNotRegular},
      {"a link to a private file",
       [&] {
         // The target is itself a private regular file that would be accepted if read directly, so
         // the refusal can only come from the link.
         std::ofstream(dir.Path() + "/elsewhere") << "token";
         ::chmod((dir.Path() + "/elsewhere").c_str(), 0600);
         fs::create_symlink(dir.Path() + "/elsewhere", path);
       },
       std::nullopt, AgentTexts::kStateNotRegular},
      {"a directory", [&] { fs::create_directory(path); }, std::nullopt,
       AgentTexts::kStateNotRegular},
  };
  // Giving a file to another user needs privileges, so this case joins the table only when the
  // test runs as root.
  if (::geteuid() == 0) {
    cases.push_back({"another user's file",
                     [&] {
                       write("token", 0600);
                       (void)::chown(path.c_str(), 65534, 65534);
                     },
                     std::nullopt, AgentTexts::kStateOtherOwner});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case may have left a directory, a FIFO or a link here. Writing over them would
    // fail, block or go through to the link's target; remove_all deletes a link itself and not
    // what it points to.
    fs::remove_all(path);
    c.make();
    try {
      const auto read = DeviceState::ReadText(path);
      // Reached only when nothing was thrown, so a case that names a refusal fails here and
      // reports how many bytes were read.
      EXPECT_TRUE(c.refused.empty()) << "read " << (read ? read->size() : 0) << " bytes";
      EXPECT_TRUE(read == c.text);
    } catch (const IoError& e) {
      EXPECT_EQ(e.what(), std::string(c.refused) + path);
    }
  }
  fs::remove_all(path);
  EXPECT_FALSE(DeviceState::ReadText(path));  // no file: no token
}

// The calls before the last must all be refused without side effects. The closing checks therefore
// look at the agent's snapshot, the platform's stop calls and the relay's upgrade requests
// together.
TEST_F(HostConnectTest, ConnectChecksPlatformThenAddressThenNameAndChangesNothing) {
  platform_.can_host = false;
  platform_.description = "No display here.";
  try {
    // The address is bad as well, so getting the platform's own description back proves that the
    // platform is checked before the address.
    Run(agent_->Connect("not an address", "Desk"));
    ADD_FAILURE();
  } catch (const NotSupportedError& e) {
    EXPECT_EQ(std::string(e.what()), "No display here.");
  }
  platform_.can_host = true;
  for (const auto* bad :
       {"", "ws://127.0.0.1/", "http://relay.example/", "https://user@relay.example/",
        "https://relay.example/path", "https://relay.example/?q=1", "https://relay.example/#f"}) {
    EXPECT_THROW(Run(agent_->Connect(bad, "Desk")), InvalidArgumentError) << bad;
  }
  // Blank names are refused too, including one made only of an ideographic space and a no-break
  // space. 81 characters is one over the limit; the connection at the end of the test succeeds
  // with 80.
  for (const auto& name :
       {std::string(), std::string("   "), std::string("\u3000\u00a0"), std::string(81, 'n')}) {
    EXPECT_THROW(Run(agent_->Connect(relay_.Address(), name)), InvalidArgumentError) << name;
  }
  const auto snapshot = agent_->Snapshot();
  EXPECT_FALSE(snapshot.ConnectionEnabled);
  EXPECT_EQ(snapshot.Status, AgentTexts::kDisconnected);
  EXPECT_EQ(platform_.Count("stop"), 0u);
  EXPECT_EQ(relay_.UpgradeTimes().size(), 0u);
  ConnectAndRegister(std::string(80, 'n'));
}

// Scheme and host are compared without regard to case, a missing path equals the root, and the
// default port 443 is dropped, so these spellings must give an identical string.
TEST_F(HostConnectTest, RelayUriNormalisesSoEquivalentAddressesShareOneStateFile) {
  const auto expected = AgentClient::RelayUri("https://relay.example/");
  EXPECT_EQ(expected, "wss://relay.example" + std::string(Shared::kWebSocketPath));
  for (const auto* same : {"HTTPS://Relay.Example", "https://relay.example:443/"}) {
    EXPECT_EQ(AgentClient::RelayUri(same), expected) << same;
  }
  // A port that is not the default stays, and the long form of the IPv6 loopback address is
  // shortened to ::1.
  EXPECT_EQ(AgentClient::RelayUri("http://[0:0::1]:8080/"),
            "ws://[::1]:8080" + std::string(Shared::kWebSocketPath));
}

TEST_F(HostConnectTest, DisconnectWithNothingRunningStillStopsThePlatformAndNotifies) {
  // The history may already hold entries, so the test counts from here and expects exactly one
  // more.
  const auto changes = History().size();
  Run(agent_->Disconnect());
  EXPECT_EQ(platform_.Count("stop"), 1u);
  EXPECT_EQ(History().size(), changes + 1);
  EXPECT_EQ(agent_->Snapshot().Status, AgentTexts::kDisconnected);
}

// The first Disconnect passes the platform's error on to its caller. The second, once the failure
// is cleared, must still run to its end and leave the connection disabled.
TEST_F(HostConnectTest, FailingStopInDisconnectReachesTheCallerAndTheGateStaysUsable) {
  ConnectAndRegister();
  platform_.FailStop("cannot stop");
  EXPECT_THROW(Run(agent_->Disconnect()), IoError);
  platform_.FailStop(std::nullopt);
  Run(agent_->Disconnect());
  EXPECT_FALSE(agent_->Snapshot().ConnectionEnabled);
}

TEST_F(HostConnectTest, ConnectWhileEnabledRestartsAndClearsTheError) {
  relay_.RefuseWebSockets(true);
  // A relay that refuses the upgrade does not make Connect throw; the failure shows up in the
  // snapshot's Error instead.
  Run(agent_->Connect(relay_.Address(), "Desk"));
  EXPECT_TRUE(agent_->Snapshot().Error);
  relay_.RefuseWebSockets(false);
  // Taken after the failed attempt, so the later comparison counts only stops caused by connecting
  // again.
  const auto stops = platform_.Count("stop");
  ConnectAndRegister("Renamed");
  EXPECT_FALSE(agent_->Snapshot().Error);
  EXPECT_GT(platform_.Count("stop"), stops);
}

}  // namespace
}  // namespace Velarn::Core
