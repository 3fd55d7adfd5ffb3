// A Wayland session on an X display (XWayland answers like any X server): the desktop platform refuses to
// share it and says why, and the host denies a join with that reason. Run on a private Xvfb with the session's
// environment set as a Wayland desktop sets it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/base/errors.h"
#include "core/support/host_fixture.h"
#include "platform/desktop_platform.h"
#include "platform/x11/screen_access.h"
#include "support/run_to_end.h"

namespace Velarn::Core {
namespace {

namespace S = Shared;

DesktopPlatformSettings Settings() {
  auto settings = DesktopPlatformSettings::Default();
  settings.capture_tool = VELARN_TEST_CAPTURE_TOOL;
  settings.convert_tool = VELARN_TEST_SHRINK_TOOL;
  return settings;
}

// Sets an environment variable (or removes it, for none) for one scope, and puts back what was there.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;
  ~ScopedVariable() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A Wayland session's X display (XWayland) answers and its root can be read, so only the session's own
// environment tells: there the permission check says why nothing is shared and what to do.
TEST(WaylandSessionTest, IsToldWhyItCannotShareEvenWithAnXDisplay) {
  struct Case {
    const char* what;
    const char* session_type;  // null: unset
    const char* wayland_display;
    bool wayland;
  };
  const Case cases[] = {
      {"an X11 session", "x11", nullptr, false},
      {"no session type", nullptr, nullptr, false},
      {"a text console's type, an empty Wayland display", "tty", "", false},
      {"a Wayland session", "wayland", nullptr, true},
      {"a Wayland display without a session type", nullptr, "wayland-0", true},
      {"a Wayland display in a session that says X11", "x11", "wayland-1", true},
  };
  boost::asio::io_context io;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const ScopedVariable type("XDG_SESSION_TYPE", c.session_type);
    const ScopedVariable display("WAYLAND_DISPLAY", c.wayland_display);
    DesktopPlatform platform(Settings());
    Platform::X11::DisplayAccess access;
    EXPECT_TRUE(access.DisplayReachable());
    EXPECT_EQ(access.WaylandSession(), c.wayland);
    EXPECT_EQ(access.Preflight(), !c.wayland);
    if (!c.wayland) {
      EXPECT_EQ(platform.Description(), DesktopPlatform::kDescriptionText);
      EXPECT_NO_THROW(Testing::RunToEnd(io, platform.Prepare(true, {})));
      continue;
    }
    EXPECT_EQ(platform.Description(), DesktopPlatform::kWaylandSessionText);
    for (const bool control : {false, true}) {
      try {
        auto operation = platform.Prepare(control, {});
        ADD_FAILURE() << "prepared in a Wayland session";
      } catch (const InvalidOperationError& e) {
        EXPECT_EQ(e.what(), std::string(DesktopPlatform::kWaylandSessionText));
      }
    }
  }
}

// The host in a Wayland session on the real platform: its page shows why, and a join is answered as one
// without screen access is: denied, with the reason as the host's error and status.
class WaylandHostTest : public Testing::HostFixture {};

TEST_F(WaylandHostTest, AJoinIsDeniedWithTheReasonShown) {
  const ScopedVariable type("XDG_SESSION_TYPE", "wayland");
  UsePlatform(std::make_unique<DesktopPlatform>(Settings()));
  EXPECT_EQ(agent_->Snapshot().Description, DesktopPlatform::kWaylandSessionText);
  ConnectAndRegister();

  service_.Send(Message{.Kind = std::string(S::kKindRequest), .Id = "req-1", .Name = "Viewer", .Control = true});
  ASSERT_TRUE(WaitFor([](const auto& s) { return s.Requester == "Viewer"; }));
  Decide(true);
  ASSERT_TRUE(service_.WaitForKind(S::kKindDeny));
  const auto from_host = service_.FromHosts();
  const auto deny = std::ranges::find_if(from_host, [](const auto& m) { return m.Kind == S::kKindDeny; });
  EXPECT_EQ(deny->Id, "req-1");
  EXPECT_EQ(service_.CountOf(S::kKindAccept), 0u);
  const auto shown = agent_->Snapshot();
  EXPECT_EQ(shown.Error, DesktopPlatform::kWaylandSessionText);
  EXPECT_EQ(shown.Status, DesktopPlatform::kWaylandSessionText);
  EXPECT_FALSE(shown.Requester);
  EXPECT_FALSE(shown.Sharing);
}

}  // namespace
}  // namespace Velarn::Core
