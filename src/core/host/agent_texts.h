// The fixed texts and names of the host session: status lines, error messages and the names of the
// device state files. One constant per role; the message kinds themselves are shared constants
// (Shared::kKind...).
#pragma once

#include <string_view>

namespace Velarn::Core::AgentTexts {

// Status lines.
inline constexpr std::string_view kDisconnected = "Not connected.";
inline constexpr std::string_view kConnecting = "Connecting to the relay...";
inline constexpr std::string_view kRegistering = "Registering with the relay...";
// Also after a first attempt that never got through, so it says where the host stands, not what
// ended.
inline constexpr std::string_view kRetryPrefix = "Not connected to the relay. Trying again in ";
inline constexpr std::string_view kRetrySuffix = " s.";
inline constexpr std::string_view kRegistered =
    "Ready. Share the device number and password to be reached.";
inline constexpr std::string_view kRequest = "A viewer asks to join.";
inline constexpr std::string_view kSharingWithControl =
    "Sharing the screen; the viewer may control it.";
inline constexpr std::string_view kSharing = "Sharing the screen (view only).";
inline constexpr std::string_view kSessionEnded = "The viewer ended the session.";
inline constexpr std::string_view kHostEnded = "You ended the session.";
inline constexpr std::string_view kDenied = "The request was denied.";
inline constexpr std::string_view kRelayError = "The relay reported an error.";
inline constexpr std::string_view kReceiveFailedPrefix = "Connection problem: ";
// The connection loop stopped for good on an unexpected failure (it does not retry by itself).
inline constexpr std::string_view kLoopStoppedPrefix = "Hosting stopped: ";

// The fixed-password line.
inline constexpr std::string_view kPasswordSaving = "Saving the fixed password...";
inline constexpr std::string_view kPasswordSet = "A fixed password is set.";
inline constexpr std::string_view kPasswordCleared = "No fixed password is set.";
inline constexpr std::string_view kPasswordError = "The relay refused the fixed password.";

// Error messages.
inline constexpr std::string_view kBadName =
    "The device name must be 1 to 80 characters and not only spaces.";
inline constexpr std::string_view kSessionCleared = "The connection to the relay ended.";
inline constexpr std::string_view kBadLinkToken = "The relay sent a malformed device link.";
inline constexpr std::string_view kBadRegistration =
    "The relay confirmed the registration without a valid device number; trying again.";
inline constexpr std::string_view kPasswordRefused =
    "The fixed password can be changed only while connected and no viewer is waiting or connected.";
inline constexpr std::string_view kPasswordLength =
    "The fixed password must be empty or 12 to 128 characters.";
inline constexpr std::string_view kNotRegistered =
    "This device is not registered with the relay yet.";
inline constexpr std::string_view kLinkPending = "A device link is already being requested.";
inline constexpr std::string_view kOtherRelay =
    "A device link can be made only for the relay this device is connected to.";
inline constexpr std::string_view kSessionRunning =
    "A viewer session is already running; end it before accepting another viewer.";
inline constexpr std::string_view kRequestChanged =
    "The join request changed; answer the request now shown.";
inline constexpr std::string_view kFrameTooLarge = "A captured frame is larger than 8 MiB.";
// An attempt's time limit passed while it waited for the relay lock, or for the machine's state
// file.
inline constexpr std::string_view kRelayLockHeld =
    "Another program on this computer is registering with this relay.";
inline constexpr std::string_view kMachineStateMissing =
    "The device state that this computer keeps for this relay is not there yet.";

// Device state files that are not what they must be; each text is followed by the file's path.
inline constexpr std::string_view kStateNotRegular = "A device state file is not a regular file: ";
inline constexpr std::string_view kStateOtherOwner = "A device state file belongs to another user: ";
inline constexpr std::string_view kStateOpenToOthers =
    "A device state file is open to other users (it must be readable by its owner only): ";
inline constexpr std::string_view kStateTooLarge = "A device state file is larger than a device token: ";

// The action of a registration made by the background agent.
inline constexpr std::string_view kBackgroundAction = "background";

// The web device link: the device page's path and the query text before the token.
inline constexpr std::string_view kDevicePagePath = "/device";
inline constexpr std::string_view kTokenQueryPrefix = "token=";

// Device state files: the application folder, the per-relay state file and the files beside it.
inline constexpr std::string_view kApplicationFolder = "velarn";
inline constexpr std::string_view kDevicesFolder = "devices";
inline constexpr std::string_view kStateSuffix = ".device";
inline constexpr std::string_view kLockSuffix = ".lock";
inline constexpr std::string_view kPreviousTokenSuffix = ".previous";
inline constexpr std::string_view kTemporarySuffix = ".tmp";

// Device details: the separator of address lists and two hardware addresses that name no real
// interface.
inline constexpr std::string_view kDetailSeparator = ", ";
inline constexpr std::string_view kExcludedHardwareAddress1 = "000000000000";
inline constexpr std::string_view kExcludedHardwareAddress2 = "FFFFFFFFFFFF";

}  // namespace Velarn::Core::AgentTexts
