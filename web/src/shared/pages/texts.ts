// Fixed texts of the workspace page: one constant per role, used everywhere that role appears. Remote texts
// (device names, relay messages, offered file names) are never here; they are shown as they come, as text.
import { InitialFileText } from "../../script/texts";

// ---- field defaults and initial lines -------------------------------------------------------------------

export const PageTitle = "Velarn workspace";
/** The relay of the page when nothing names another; also the default of InitialServer. */
export const DefaultRelayText = "https://relay.example/";
export const DefaultHostNameText = "This computer";
export const DefaultDisplayNameText = "Helper";
export const DefaultOperatorUserText = "";
export const InitialViewerText = "Enter a device number and its password to view that device.";
export const InitialViewerFileText = InitialFileText;
export const InitialTestText = "The connection has not been tested yet.";

export const FilterAll = "all";
export const FilterOnline = "online";
export const FilterOffline = "offline";

/** Joins the pieces of a style value and of a few composed lines; white space, so it separates. */
export const SeparatorText = " ";

// ---- status and outcome lines ---------------------------------------------------------------------------

export const ScriptMissingText = "The viewer of this page is not loaded.";
export const FirstRenderFailedPrefix = "The viewer could not be loaded: ";
export const SignInRequiredText = "Sign in to this relay before joining a device.";
export const JoinFieldsText =
  "Enter a 9-digit device number, its password of 12 to 128 characters and a display name.";
export const JoiningText = "Joining…";
export const OfflineText = "That device is offline or no longer listed.";
export const AskPasswordPrefix = "Enter the password of ";
export const AskPasswordSuffix = ", then pick it again.";
export const SavedSignInPrefix = "The remembered sign-in failed: ";
export const SignedInText = "Signed in.";
export const HistoryFailedText = "The device list could not be loaded.";
export const HistoryErrorText = "The relay could not be asked for the device list.";
export const TestingText = "Testing…";
export const TestFailedPrefix = "The test failed: ";
export const LinkCopiedText = "The link was copied.";
export const CopyFailedText = "The link could not be copied.";
export const PageFaultPrefix = "Something went wrong: ";
/** A link to the device's page that the relay or the host session refused; their words follow. */
export const DeviceLinkFailedPrefix = "The device page could not be opened: ";
/** Begins the line of a file transfer shown outside its panel (the panel went with its session). */
export const FilesLinePrefix = "Files: ";
/** After a download in the application's window: the name the file was saved under, then its folder. */
export const SavedAsPrefix = "The file was saved as \u201c";
export const SavedInText = "\u201d in ";
export const SavedEndText = ".";
export const UnknownFailureText = "an unexpected error.";
export const DismissText = "Dismiss";

// ---- page structure ------------------------------------------------------------------------------------

export const SkipLinkText = "Skip to the workspace";
export const BrandText = "Velarn";
export const HeadingText = "Remote support";
export const HeadingHint = "View another device, or let a helper view this one.";
export const OpenMenuLabel = "Open the menu";
export const CloseMenuLabel = "Close the menu";
/** The sidebar's own close button: named apart from the menu button, which closes it too. */
export const HideMenuLabel = "Hide the menu";
/** The sidebar's name while it lies over the page as a modal panel. */
export const MenuPanelLabel = "Menu";

// This-device section.
export const ThisDeviceSummary = "This device";
export const ThisDeviceHint = "Give these to the person who helps you.";
export const HostNameLabel = "Name";
export const DetailsSummary = "Details";
export const DeviceNumberLabel = "Device number";
export const PasswordLabel = "Password";
export const NoDeviceLabel = "Not available";
export const NoDeviceText = "This page does not belong to a registered device.";
export const NoDeviceHint = "Install the desktop application to let a helper view this device.";
/** Before a device list has loaded, nothing tells whether the page's own device is registered. */
export const DeviceNotKnownText = "Not known until the device list loads.";
export const PasswordSetText = "A fixed password is set";
export const NoPasswordText = "No fixed password";
export const FixedPasswordHint = "A fixed password lets you join this device without a new one-time password.";
export const FixedPasswordLabel = "Fixed password";
export const FixedPasswordRule = "12 to 128 characters.";
export const SavePasswordText = "Save password";
export const ClearPasswordText = "Clear password";
export const RegisterText = "Connect";
export const DisconnectText = "Disconnect";
/** Both stop buttons, the host's and the viewer's: true on either side of a session. */
export const StopText = "End session";
export const OpenDevicePageText = "Open the device page";
export const OnlineText = "Online";
export const OfflineStateText = "Offline";
export const UnknownStateText = "State unknown";
export const StateHint = "Whether the relay sees this device now:";
export const DeviceOnlineLine = "Helpers can join this device now.";
export const DeviceOfflineLine = "Start the desktop application so that helpers can join.";

// Copy link, relay, error line, version.
export const ClientLinkHeading = "Client link";
export const ClientLinkHint = "The address of this page, to send to the person you help.";
export const CopyLinkText = "Copy link";
export const ClientLinkNote = "The link carries no password.";
export const RelaySummary = "Relay";
export const RelayHint = "The relay that joins this page with other devices.";
export const RelayLabel = "Relay address";
export const VersionLabel = "Version";
export const VersionPrefix = "v";

// Account area (native mode).
export const SignedInPrefix = "Signed in as ";
export const SignInText = "Sign in";
export const SigningInText = "Signing in…";
export const OperatorUserLabel = "User name";
export const OperatorPasswordLabel = "Password";
export const RememberText = "Remember me on this computer";
export const SignOutText = "Sign out";

// Join form and viewer.
export const ConnectHeading = "View a device";
export const ConnectHint = "The other person reads these from their Velarn window.";
export const JoinText = "Join";
export const TargetIdLabel = "Device number";
export const TargetPasswordLabel = "Password";
export const DisplayNameLabel = "Your name";
export const RequestControlText = "Ask to control the device";
export const CancelJoinText = "Cancel";
/** Why the join button and the device list wait while this device shares its screen. */
export const JoinWhileSharingText = "Joining another device waits until the session on this device ends.";
export const StageHint = "Viewing";
export const ControlBadgeText = "Control";
export const ViewOnlyBadgeText = "View only";
// While the host has not answered: what the join asked for.
export const ControlAskedBadgeText = "Asking for control";
export const ViewAskedBadgeText = "Asking to view";
export const FullscreenText = "Full screen";
export const RemoteDetailsSummary = "Device details";
export const ScreenHint =
  "The other device's screen. Click it to type into it; press Ctrl, Alt and Shift together to leave it.";
export const ToolbarHint = "Ctrl, Alt and Shift together on the screen bring the keyboard back here.";
export const TypingLabel = "Text to type";
export const SendTextText = "Type it";

// Files (both regions).
export const FilesHeading = "Files";
export const ViewerFilesHint = "Send a file to the other device, or receive one from it.";
export const HostFilesHint = "Send a file to the helper, or receive one from them.";
export const SendFileText = "Send a file…";
export const CancelFileText = "Cancel transfer";
export const RejectFileText = "Decline";
export const AcceptFileText = "Accept";
export const DownloadText = "Download";
export const SaveReceivedText = "Show the received file";
export const FileStatusHint = "Transfer:";
export const ProgressLabel = "Transfer progress";
export const BytesSuffix = " bytes";
// Sizes are counted in units of 1048576 bytes, as the transfer's limit ("100 MiB") is.
export const MegabytesSuffix = " MiB";

// Device list.
export const DevicesHeading = "Your devices";
export const RefreshText = "Refresh";
export const RefreshingText = "Refreshing…";
export const DevicesHint = "Pick a device to join it.";
export const DevicesNote = "The list refreshes every 30 seconds.";
export const SearchHint = "Search";
export const SearchLabel = "Search by name or number";
export const FilterLabel = "Show devices";
export const FilterAllText = "All";
export const FilterOnlineText = "Online";
export const FilterOfflineText = "Offline";
export const LoadingText = "Loading the device list…";
export const EmptyHint = "Nothing here yet.";
export const SignInFirstText = "Sign in to see your devices.";
export const NoDevicesText = "No devices are registered yet.";
export const EmptyNote = "Devices appear here once they connect to the relay.";
export const NoMatchHeading = "No device matches.";
export const NoMatchHint = "Try another search or filter.";
export const ResetText = "Show all";
export const PlatformHint = "Platform";
export const NameHint = "Name";
export const DeviceOnlineText = "Online";
export const DeviceOfflineText = "Offline";
export const DeviceUnknownText = "Unknown";
export const StateCellHint = "State";
export const LastSeenPrefix = "Last seen ";
export const GoHint = "Join";
export const DeviceDetailsSummary = "Details";
export const DeviceDetailsNote = "Addresses as the device last reported them.";
export const ManageSummary = "Manage";
export const VersionLineLabel = "Installed version";
export const UpdateText = "Update";
export const UpdateHint = "Updates run in the background service of the device.";
export const PasswordSectionHint = "Set a new fixed password for this device.";
export const DevicePasswordLabel = "New password";
export const SubmitPasswordNote = "At least 12 characters.";
export const SubmitPasswordText = "Set password";
export const PasswordChangedText = "The password was changed.";
export const PasswordFailedText = "The password could not be changed.";
export const PasswordUnknownText = "The password form ended with an unknown result.";
export const UpdateRequestedText = "The update was requested.";
export const UpdateFailedText = "The update could not be requested.";

// Connection test, footer, join request.
export const TestHeading = "Connection test";
export const TestText = "Test the connection";
export const TestHint = "Opens a connection to the relay and tells how long it took.";
export const ConnectedText = "Connected";
export const NotConnectedText = "Not connected";
export const NativeModeText = "Desktop application";
export const BrowserModeText = "Browser";
export const RequestHeadingSuffix = " wants to join";
export const ControlRequestText = "They ask to control this device.";
export const ViewRequestText = "They ask to view this screen.";
export const RequestHint = "Accept only if you know this person.";
export const RejectText = "Decline";
export const AcceptText = "Accept";

// Idle stand-in of the host session in a plain browser.
export const IdleStatusText = "This browser does not share its screen.";
export const IdleDescriptionText = "Sharing this screen needs the Velarn desktop application.";

// ---- form contract with the site that serves the browser page ---------------------------------------------

export const PasswordChangedCode = "password-changed";
export const PasswordFailedCode = "password-failed";
export const UpdateRequestedCode = "update-requested";
export const PostMethod = "post";
export const UpdatePath = "/devices/update";
export const PasswordPath = "/devices/password";
/** The hidden device-number input is named like the identifier attribute. */
export const IdAttributeName = "id";
/** The management password input is named like the password input kind. */
export const PasswordInputKind = "password";
export const DevicePasswordPrefix = "device-password-";
