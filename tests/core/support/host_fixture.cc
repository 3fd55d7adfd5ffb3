/*
 * Keeps an AgentClient running on a core thread that executes io_, while the test thread drives it
 * through Run and watches its states. Each Changed stores a snapshot and its time under mutex_ and
 * wakes the waiters, so WaitFor tests the present state and WaitSeen the stored ones. An agent is
 * replaced only after the old one was disposed of on the core thread and its subscription dropped.
 * The destructor shuts the relay down first, then stops and joins the core thread, and frees the
 * agent last.
 */
#include "core/support/host_fixture.h"

#include "core/host/device_state.h"

namespace Velarn::Testing {

using namespace std::chrono_literals;

Core::Timings FastTimings() {
  Core::Timings t;
  t.send_limit = 2000ms;
  t.connect_limit = 2000ms;
  t.registration_deadline = 3000ms;
  t.link_reply_limit = 300ms;
  t.poll_step = 10ms;
  t.backoff_first = 40ms;
  t.backoff_max = 600ms;
  t.frame_period = 60ms;
  return t;
}

HostFixture::HostFixture(Core::Timings timings) : timings_(timings) {
  Recreate();
  core_ = std::thread([this] { io_.run(); });
}

void HostFixture::Recreate() {
  // The constructor gets here before core_ exists, while agent_ is still null. A Run at that point
  // would wait its 30 seconds with no thread executing io_.
  if (agent_) Run(agent_->DisposeAsync());
  subscription_.Reset();
  Core::IRemotePlatform& platform = other_platform_ ? *other_platform_ : platform_;
  agent_ = std::make_unique<Core::AgentClient>(platform, StateDirectory(), timings_);
  subscription_ = agent_->Changed.Subscribe([this, agent = agent_.get()] {
    const auto at = std::chrono::steady_clock::now();
    auto snapshot = agent->Snapshot();
    {
      std::lock_guard lock(mutex_);
      history_.push_back(std::move(snapshot));
      history_times_.push_back(at);
    }
    changed_.notify_all();
  });
}

void HostFixture::UsePlatform(std::unique_ptr<Core::IRemotePlatform> platform) {
  if (agent_) Run(agent_->DisposeAsync());
  subscription_.Reset();
  // The old agent was built on the old platform, so it is freed before the assignment below
  // destroys a platform given earlier.
  agent_.reset();
  other_platform_ = std::move(platform);
  Recreate();
}

HostFixture::~HostFixture() {
  try {
    Run(agent_->DisposeAsync());
  } catch (...) {
    // A test may leave the platform failing on purpose.
  }
  // The relay's scripts refer to the service and the platform: stop them before those go.
  relay_.Shutdown();
  subscription_.Reset();
  work_.reset();
  io_.stop();
  core_.join();
  agent_.reset();
}

bool HostFixture::WaitFor(const std::function<bool(const Core::AgentSnapshot&)>& done,
                          std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return done(agent_->Snapshot()); });
}

bool HostFixture::WaitSeen(const std::function<bool(const Core::AgentSnapshot&)>& done,
                           std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Recreate leaves history_ as it is, so a state seen from a replaced agent satisfies this wait
  // too.
  return changed_.wait_for(lock, limit, [&] { return std::ranges::any_of(history_, done); });
}

std::vector<Core::AgentSnapshot> HostFixture::History() {
  std::lock_guard lock(mutex_);
  return history_;
}

std::vector<HostFixture::Seen> HostFixture::Timeline() {
  std::lock_guard lock(mutex_);
  std::vector<Seen> timeline;
  for (std::size_t i = 0; i < history_.size(); ++i) timeline.push_back({history_times_[i], history_[i]});
  return timeline;
}

void HostFixture::Decide(bool accept) {
  const auto shown = agent_->Snapshot();
  Run(agent_->Decide(accept, shown.RequestId.value_or(std::string()), shown.RequestedControl));
}

void HostFixture::ConnectAndRegister(const std::string& name) {
  Run(agent_->Connect(relay_.Address(), name));
  ASSERT_TRUE(WaitFor([](const auto& s) {
    return s.DeviceId && s.DeviceId->size() == 9 && s.DeviceId != "---------";
  })) << agent_->Snapshot().Status;
}

std::string HostFixture::StatePath() const {
  return Core::DeviceState::StatePath(StateDirectory(), relay_.WebSocketAddress());
}

}  // namespace Velarn::Testing
