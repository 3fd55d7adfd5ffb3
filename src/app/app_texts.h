// Every fixed text and name of the application shell. The page has its own texts; the status plug-in has
// its own too.
#pragma once

#include <chrono>
#include <string_view>

namespace Velarn::App {

inline constexpr std::string_view kApplicationId = "org.velarn.Velarn";
// The window's title and the title of the alert shown when quitting fails.
inline constexpr std::string_view kApplicationTitle = "Velarn";
inline constexpr int kWindowWidth = 1180;
inline constexpr int kWindowHeight = 760;
inline constexpr int kWindowMinWidth = 900;
inline constexpr int kWindowMinHeight = 620;

// The web view's page: served from the assets built into the program under this scheme and host.
inline constexpr std::string_view kPageScheme = "velarn";
inline constexpr std::string_view kPageOrigin = "velarn://app";
inline constexpr std::string_view kPageStart = "velarn://app/";
// The name of the page's message channel to the program, and the one function the program calls in it.
inline constexpr std::string_view kBridgeChannel = "velarn";
inline constexpr std::string_view kBridgeReceiveScript = "return window.velarnBridgeReceive(message);";

// Opening this URL (the desktop entry declares the scheme) brings the application's windows forward.
inline constexpr std::string_view kShowWindowUrl = "velarn://open";

// The preferences store's key of the relay address whose sign-in was remembered last.
inline constexpr std::string_view kRememberedRelayKey = "rememberedRelay";

inline constexpr std::string_view kFilePickerTitle = "Choose a file to send \u2014 Velarn";
inline constexpr std::string_view kOpenPanelFailedText = "The device's page could not be opened.";
inline constexpr std::string_view kLinkNotAbsoluteText = "The link is not an absolute address.";
inline constexpr std::string_view kLinkRefusedText =
    "Only https links, or http links to this computer, are opened.";
inline constexpr std::string_view kNotReceivedFileText = "Only the file that was just received can be shown.";
inline constexpr std::string_view kRevealFailedText = "The file manager could not show the file.";
inline constexpr std::string_view kNoTransferText =
    "There is no host session yet, so there is no file transfer.";
inline constexpr std::string_view kOfferChangedText =
    "The offered file changed meanwhile; look at the new offer before accepting it.";
// A download of the page that the program ended, on the page's fault line.
inline constexpr std::string_view kDownloadNotSavedLead = "The received file was not saved: ";
inline constexpr std::string_view kDownloadNoFolderLead = "the download folder ";
// Followed by the system's reason and a closing ").".
inline constexpr std::string_view kDownloadNoFolderTrail = " cannot be made (";
// Something that is not a folder stands at the folder's path or at one of its parents.
inline constexpr std::string_view kDownloadBlockedLead = " cannot be made, since ";
inline constexpr std::string_view kDownloadBlockedTrail = " is not a folder.";
inline constexpr std::string_view kDownloadNotWritableLead =
    "no file can be made in the download folder ";
inline constexpr std::string_view kDownloadNoFreeNameLead =
    "every name for it is taken in the download folder ";
inline constexpr std::string_view kDownloadNotMovedText =
    "it could not take its name in the download folder.";
// A second start with --relay: the running copy goes on with the relay it has.
inline constexpr std::string_view kRelayKeptText =
    "velarn: Velarn is already running and keeps its own relay; --relay was not applied.";
inline constexpr std::string_view kPreferencesFailedText = "The preferences could not be saved: ";

// The keychain bridge's errors carry the keyring's status number between a leading and a closing text.
inline constexpr std::string_view kKeychainReadLead = "The remembered sign-in could not be read (keyring status ";
inline constexpr std::string_view kKeychainSaveLead = "The sign-in could not be remembered (keyring status ";
inline constexpr std::string_view kKeychainClose = ").";
inline constexpr std::string_view kPluginMissingText =
    "The status plug-in could not be loaded, so the keyring and the status item are not available.";

// The status bar.
inline constexpr std::string_view kStatusBarFailedText = "The status item could not be set up.";
inline constexpr std::string_view kNoStatusBarText =
    "The save panel is not available while the status item is not set up.";
inline constexpr std::string_view kSaveBusyText = "A save panel is already open.";
// What the status item shows as the newer version while none is known: nothing, so it offers the check.
inline constexpr std::string_view kNoUpdateText = "";
inline constexpr std::string_view kTracePrefix = "velarn: release check failed: ";
inline constexpr std::string_view kNewReleaseTitle = "A new version of Velarn";
inline constexpr std::string_view kUpdateTitle = "Velarn updates";
inline constexpr std::string_view kNewReleaseLead = "Version ";
inline constexpr std::string_view kNewReleaseTrail = " of Velarn is available for download.";
inline constexpr std::string_view kUpToDateLead = "Velarn is up to date. This is version ";
inline constexpr std::string_view kCheckFailedText =
    "Velarn could not find out whether a newer version exists. Try again later.";
inline constexpr std::string_view kQuitFailedLead = "Velarn could not disconnect before quitting: ";
inline constexpr std::string_view kDismissText = "Close";
inline constexpr std::string_view kDownloadText = "Download";

// The release check runs at start and then this often.
inline constexpr std::chrono::seconds kReleasePeriod{21600};
inline constexpr std::chrono::milliseconds kRefreshPeriod{500};
// Quitting waits this long for the host session to end before it counts as failed.
inline constexpr std::chrono::seconds kQuitLimit{10};

}  // namespace Velarn::App
