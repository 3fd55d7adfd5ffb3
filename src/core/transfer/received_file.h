// Where a file from the peer is saved and under what name. A name from the peer never lands as a hidden file
// (login shells and tools read some from the home folder: .bash_profile, .pam_environment, .gitconfig), and a
// file saved without asking goes into a download folder, never into the home folder itself. The application's
// download handler and the status plug-in's save panel both take their decisions from here.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/files.h"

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

// Why a download folder could not be had.
struct FolderFailure {
  // The error of the step that failed (ENOTDIR when `blocked` is set).
  int error = 0;
  // What stands in the folder's way, when that is the reason: the folder's own path or one of its
  // parents, which is something other than a folder (a file, a link to one).
  std::filesystem::path blocked;
};

// PrepareDownloadFolder, saying why it failed; none when `folder` is a directory afterwards.
std::optional<FolderFailure> MakeDownloadFolder(const std::filesystem::path& folder);

// The whole decision for a file saved without asking: the download folder, made when missing, and in it the
// visible form of `suggested` where nothing exists yet (else "1-" before it, "2-", ... up to 999). None when
// the folder cannot be had or every such name is taken.
std::optional<std::filesystem::path> ReceivedFileTarget(const char* xdg_download, const std::filesystem::path& home,
                                                        std::string_view suggested);

// Why no file could be reserved for a download.
enum class ReserveFailure {
  kNone,
  // The download folder is missing and cannot be made (a file stands in its place, a parent is
  // read-only).
  kNoFolder,
  // The folder exists but no file can be made in it (read-only, full, a name too long for it).
  kNotWritable,
  // Every name of the 1-, 2- rule is taken.
  kNoFreeName,
};

struct ReservedFile {
  // The download folder that was decided on, also when the reservation failed.
  std::filesystem::path folder;
  // kNoFolder: why the folder could not be had.
  FolderFailure folder_failure;
  // The file made, empty and owner-only (0600); empty on failure.
  std::filesystem::path path;
  // Which file that is, so that only it is ever removed again. It is held open meanwhile: a file
  // removed from its name while nothing holds it open gives its inode to the next file made, which
  // would then pass for it.
  dev_t device = 0;
  ino_t inode = 0;
  std::shared_ptr<const Files::Descriptor> held;
  ReserveFailure failure = ReserveFailure::kNone;
};

// The decision of ReceivedFileTarget, taken for the name: the first free name of the same rule is
// taken by creating the file there exclusively (O_CREAT | O_EXCL, so a link at the name is neither
// followed nor replaced), before anything writes to it. What exists is never replaced or reached
// through, and two downloads at once never get the same name.
ReservedFile ReserveReceivedFile(const char* xdg_download, const std::filesystem::path& home,
                                 std::string_view suggested);

// A file saved without asking by a writer that opens its path itself (the web view, which replaces
// what is at its path, following a link, or first removes it). The name is reserved as above, and
// the writer is given a path in a private folder of its own made beside it (0700, fresh), so
// nothing it does reaches anything but its own file; once the whole file is written it takes the
// reserved name, but only while that name still holds the reserved empty file: what someone else
// put there meanwhile (a file, a link) keeps the name, and the download lands under the next free
// name of the same rule instead. Until then the reserved name holds an empty file, so a partial
// file never shows under it. Whatever is not finished is removed: the staged file, the private
// folder and the reserved file, each only while it is still the one made here.
//
// Threading: one thread at a time.
class StagedDownload {
 public:
  StagedDownload(const char* xdg_download, const std::filesystem::path& home,
                 std::string_view suggested);
  StagedDownload(const StagedDownload&) = delete;
  StagedDownload& operator=(const StagedDownload&) = delete;
  ~StagedDownload();

  // The reservation: its folder, its path, or why there is none (kNotWritable also when the private
  // folder cannot be made).
  [[nodiscard]] const ReservedFile& Reserved() const { return reserved_; }
  // Where the writer writes; empty when nothing was reserved.
  [[nodiscard]] const std::filesystem::path& WriterPath() const { return staged_; }

  // The writer has written the whole file: it takes the reserved name, or the next free one when
  // something else took the reserved name meanwhile. The path it was saved under; none when it
  // could not be saved (everything of this download is then removed), and none too once abandoned
  // or finished.
  std::optional<std::filesystem::path> Finish();
  // Removes what this download made and has not finished.
  void Abandon();

 private:
  // Removes the reserved file, while it is still the one made for this download.
  void RemoveReserved();
  // Whether the file at `path` is the reserved one (not followed when it is a link); errno is
  // ENOENT afterwards when nothing stands there.
  [[nodiscard]] bool IsReserved(const std::filesystem::path& path) const;
  // Removes the reserved file from its name; true when the name is free afterwards (nothing else
  // stood there), false when something else keeps it.
  bool TakeOutReserved();
  // Moves the written file onto the reserved name if that still holds the reserved file.
  bool TakeReservedName();
  // Moves the file at `from` to the first free name of the 1-, 2- rule in the download folder.
  std::optional<std::filesystem::path> MoveToFreeName(const std::filesystem::path& from) const;
  void RemovePrivateFolder() const;

  ReservedFile reserved_;
  // The visible name the numbered names are made of.
  std::string name_;
  std::filesystem::path private_folder_;
  std::filesystem::path staged_;
  bool open_ = false;
  // Someone else's file is stuck in the private folder, which then stays.
  bool foreign_held_ = false;
};

// Makes a received file at `path` readable and writable by its owner only (0600), whatever mode the writer
// created it with. The path is opened once without following a link or waiting on a FIFO, and only a regular
// file of this user's is changed; false when nothing was changed.
bool KeepReceivedFilePrivate(const std::filesystem::path& path);

}  // namespace Velarn::Core
