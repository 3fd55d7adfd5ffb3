// The registration deadline at its real length: a relay that never confirms the registration.
#include "core/host/agent_texts.h"
#include "core/support/host_fixture.h"
#include "core/wire/connection_texts.h"

namespace Velarn::Core {
namespace {

using namespace std::chrono_literals;

// Starts from the short test timings and puts back only the default registration deadline, so the
// wait that is measured has its real length.
class HostRealDeadlineTest : public Testing::HostFixture {
 protected:
  HostRealDeadlineTest() : HostFixture(RealDeadline()) {}
  static Timings RealDeadline() {
    auto timings = Testing::FastTimings();
    timings.registration_deadline = Timings::Default().registration_deadline;
    return timings;
  }
};

TEST_F(HostRealDeadlineTest, SilentRelayEndsTheConnectionFifteenSecondsAfterRegistering) {
  service_.Configure([](Testing::RelayService::Script& s) {
    s.registration = Testing::RelayService::Script::Registration::kSilent;
  });
  Run(agent_->Connect(relay_.Address(), "Desk"));
  const auto registered_at = std::chrono::steady_clock::now();
  const auto timed_out =
      std::string(AgentTexts::kReceiveFailedPrefix) + std::string(ConnectionTexts::kNoAnswer);
  ASSERT_TRUE(WaitSeen([&](const auto& s) { return s.Status == timed_out; }, 25s));
  const auto waited = std::chrono::steady_clock::now() - registered_at;
  EXPECT_GE(waited, 15s - 100ms);
  EXPECT_LT(waited, 17s);
}

}  // namespace
}  // namespace Velarn::Core
