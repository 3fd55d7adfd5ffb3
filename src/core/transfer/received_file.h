// Where a file from the peer is saved and under what name. A name from the peer never lands as a hidden file
// (login shells and tools read some from the home folder: .bash_profile, .pam_environment, .gitconfig), and a
// file saved without asking goes into a download folder, never into the home folder itself. The application's
// download handler and the status plug-in's save panel both take their decisions from here.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace Velarn::Core {

// The name a received file is saved under when the offered one cannot be used.
inline constexpr std::string_view kFallbackReceivedName = "received-file";

// `offered` without its leading dots, when that passes the offer checks; otherwise the fallback name.
std::string VisibleFileName(std::string_view offered);

// The folder for files saved without asking: `xdg_download` (the user's XDG download folder as GLib reports
// it, null when none is set) when it is an absolute path that is not the home folder itself, else
// `home`/Downloads. (`XDG_DOWNLOAD_DIR="$HOME/"` is the documented way to switch the folder off; GLib then
// reports the home folder.)
std::filesystem::path DownloadFolder(const char* xdg_download, const std::filesystem::path& home);

// Makes `folder` when it is missing, owner-only (0700, missing parents too); true when it is a directory
// afterwards (a folder that exists keeps its mode).
bool PrepareDownloadFolder(const std::filesystem::path& folder);

// The whole decision for a file saved without asking: the download folder, made when missing, and in it the
// visible form of `suggested` where nothing exists yet (else "1-" before it, "2-", ... up to 999). None when
// the folder cannot be had or every such name is taken.
std::optional<std::filesystem::path> ReceivedFileTarget(const char* xdg_download, const std::filesystem::path& home,
                                                        std::string_view suggested);

// Makes a received file at `path` readable and writable by its owner only (0600), whatever mode the writer
// created it with. The path is opened once without following a link or waiting on a FIFO, and only a regular
// file of this user's is changed; false when nothing was changed.
bool KeepReceivedFilePrivate(const std::filesystem::path& path);

}  // namespace Velarn::Core
