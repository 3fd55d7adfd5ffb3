// The host machine's desktop on X11: the permission checks before a viewer is accepted, the screen
// capture that the frame loop asks for, and the injection of a viewer's input. The host session is
// its only caller, from coroutines on the core's io_context (one thread).
//
// A capture runs two tools of ours as child processes, exchanging pictures with them only through
// files in a private scratch directory: velarn-capture writes a JPEG of the whole main display,
// velarn-shrink turns it into the frame (quality 60, at most 1600 pixels on the longer side). When
// the shrink fails the raw capture, itself a JPEG, is the frame.
//
// Input goes through an IInputSink (XTEST on a connection of its own), opened on first use and kept
// until Stop or a failure, so typed characters can keep their keycode bindings within a session.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/timings.h"
#include "core/host/remote_platform.h"
#include "platform/x11/geometry.h"
#include "platform/x11/input_sink.h"
#include "platform/x11/screen_access.h"

namespace Velarn::Core {

class Spawner;

struct DesktopPlatformSettings {
  // The screen-capture tool and the four argument words before the raw file's path: the whole main
  // display (the tool's only region), already at a frame's bounds and quality. The unshrunk
  // fallback is then a frame of the usual size, and the converter finds nothing left to do.
  std::string capture_tool;
  std::vector<std::string> capture_words = {"--longest", "1600", "--quality", "60"};
  // The image-conversion tool.
  std::string convert_tool;
  // Where the private scratch directories of captures are made; empty for the system's temporary
  // directory ($TMPDIR, else /tmp).
  std::filesystem::path temp_directory;
  std::chrono::milliseconds drag_step = Timings::Default().drag_step;
  // The permission checks and the input layer; tests put fakes here.
  std::shared_ptr<Platform::X11::IScreenAccess> access;
  // Opens the input layer; null when it cannot be had (no display, no XTEST).
  std::function<std::shared_ptr<Platform::X11::IInputSink>()> open_input;

  // The X11 checks and input layer, and the tools where an installation puts them relative to the
  // running program (libexec/velarn/ beside its bin/; the build tree has the same layout).
  static DesktopPlatformSettings Default();
};

class DesktopPlatform final : public IRemotePlatform {
 public:
  using Point = Platform::X11::Point;
  using Rect = Platform::X11::Rect;

  static constexpr std::string_view kDescriptionText =
      "Linux desktop on X11: screen sharing and remote control.";
  static constexpr std::string_view kNoDisplayText =
      "No X display is reachable, so this device cannot share its screen. Start Velarn inside an "
      "X11 "
      "desktop session.";
  static constexpr std::string_view kWaylandSessionText =
      "This is a Wayland session: Velarn can share and control only X11 sessions, so a viewer would "
      "see a black or partial screen. To be reached, log out and log in to an X11 session (on the "
      "login screen, for example \"GNOME on Xorg\").";
  static constexpr std::string_view kScreenRecordingPermissionText =
      "The screen cannot be captured: no X display is reachable, or the X server does not let "
      "Velarn read "
      "the screen.";
  static constexpr std::string_view kAccessibilityPermissionText =
      "Remote control is not possible: the X server does not offer the XTEST extension that input "
      "needs.";
  static constexpr std::string_view kCaptureFailedText = "The screen could not be captured.";
  static constexpr std::string_view kInvalidInputText = "The input message is not valid.";
  static constexpr std::string_view kEventFailedText =
      "An input event could not be posted to the display.";
  static constexpr std::string_view kKeyboardEventText =
      "A keyboard event for the typed text could not be posted to the display.";

  // Scratch names: the raw capture and the shrunk frame differ in their extension only.
  static constexpr std::string_view kScratchDirectoryPrefix = "velarn-capture-";
  static constexpr std::string_view kRawPrefix = "screen-";
  static constexpr std::string_view kRawSuffix = ".jpg";
  static constexpr std::string_view kShrunkExtension = ".jpeg";

  explicit DesktopPlatform(DesktopPlatformSettings settings = DesktopPlatformSettings::Default());
  DesktopPlatform(const DesktopPlatform&) = delete;
  DesktopPlatform& operator=(const DesktopPlatform&) = delete;
  ~DesktopPlatform() override;

  [[nodiscard]] bool CanHost() const override { return true; }
  [[nodiscard]] bool CanControl() const override { return CanHost(); }
  // The platform description; in a Wayland session the Wayland text, and the no-display text when no X
  // display can be reached now.
  [[nodiscard]] std::string Description() const override;

  // Checks now, from the call itself; never consults the token. A Wayland session is refused with the
  // Wayland text, which says what to do.
  Task<void> Prepare(bool control, CancellationToken token) override;
  // Never yields none.
  Task<std::optional<Frame>> Capture(CancellationToken token) override;
  Task<void> Input(Message message, CancellationToken token) override;
  // Lets go of the input connection (restoring the keycodes it bound); nothing else to end.
  Task<void> Stop() override;

 private:
  Task<std::optional<Frame>> ShrinkMac(std::filesystem::path raw, CancellationToken token);
  Task<void> InputMac(const Message& message, CancellationToken token,
                      Platform::X11::IInputSink& sink);
  std::shared_ptr<Platform::X11::IInputSink> InputSink();
  void ForgetInputSink(const std::shared_ptr<Platform::X11::IInputSink>& sink);

  DesktopPlatformSettings settings_;
  // Starts the tools off the core's thread.
  std::unique_ptr<Spawner> spawner_;
  std::mutex mutex_;
  std::shared_ptr<Platform::X11::IInputSink> input_;
};

}  // namespace Velarn::Core
