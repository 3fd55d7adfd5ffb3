#include "core/transfer/received_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/base/files.h"
#include "core/transfer/offer_name.h"

namespace Velarn::Core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDownloadsFolder = "Downloads";
constexpr int kMaxNumberedNames = 1000;
// A download's private folder in the download folder, hidden while it exists.
constexpr std::string_view kPrivateFolderPrefix = ".velarn-download-";
// Where what stood at the reserved name is looked at, in the private folder.
constexpr std::string_view kHeldName = ".reserved";

// The same folder, also when one path reaches it through a link or with a trailing slash or dot.
bool SameFolder(const fs::path& a, const fs::path& b) {
  std::error_code error;
  if (fs::equivalent(a, b, error)) return true;
  // When equivalent gives no match, which includes a folder that does not exist yet, links in the
  // existing part are resolved and the rest is compared as text.
  const auto plain_a = fs::weakly_canonical(a, error);
  if (error) return a.lexically_normal() == b.lexically_normal();
  const auto plain_b = fs::weakly_canonical(b, error);
  if (error) return a.lexically_normal() == b.lexically_normal();
  return plain_a.lexically_normal() == plain_b.lexically_normal();
}

bool IsDirectory(const fs::path& path) {
  struct stat info{};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The `attempt`th name of the 1-, 2- rule for the visible name `name`.
std::string NumberedName(const std::string& name, int attempt) {
  return attempt == 0 ? name : std::to_string(attempt) + "-" + name;
}

}  // namespace

std::string VisibleFileName(std::string_view offered) {
  const auto first = offered.find_first_not_of('.');
  // "..a.txt" becomes "a.txt", while "..." leaves nothing and gets the fallback name.
  const auto visible = first == std::string_view::npos ? std::string_view() : offered.substr(first);
  if (visible.empty() || !ValidOfferName(visible)) return std::string(kFallbackReceivedName);
  return std::string(visible);
}

fs::path DownloadFolder(const char* xdg_download, const fs::path& home) {
  if (xdg_download != nullptr) {
    const fs::path folder(xdg_download);
    if (folder.is_absolute() && !SameFolder(folder, home)) return folder;
  }
  return home / kDownloadsFolder;
}

std::optional<FolderFailure> MakeDownloadFolder(const fs::path& folder) {
  if (IsDirectory(folder)) return std::nullopt;
  fs::path made;
  for (const auto& part : folder.lexically_normal()) {
    made /= part;
    if (made == made.root_path() || part.empty()) continue;
    if (::mkdir(made.c_str(), 0700) == 0) continue;
    const int error = errno;
    if (error != EEXIST) return FolderFailure{error, {}};
    // Something stands there already: a folder (or a link to one) is what is wanted.
    if (!IsDirectory(made)) return FolderFailure{ENOTDIR, made};
  }
  if (IsDirectory(folder)) return std::nullopt;
  return FolderFailure{ENOTDIR, folder};
}

bool PrepareDownloadFolder(const fs::path& folder) { return !MakeDownloadFolder(folder); }

std::optional<fs::path> ReceivedFileTarget(const char* xdg_download, const fs::path& home,
                                           std::string_view suggested) {
  const auto folder = DownloadFolder(xdg_download, home);
  if (!PrepareDownloadFolder(folder)) return std::nullopt;
  const auto name = VisibleFileName(suggested);
  for (int attempt = 0; attempt < kMaxNumberedNames; ++attempt) {
    const auto candidate = folder / NumberedName(name, attempt);
    struct stat info{};
    if (::lstat(candidate.c_str(), &info) != 0 && errno == ENOENT) return candidate;
  }
  return std::nullopt;
}

ReservedFile ReserveReceivedFile(const char* xdg_download, const fs::path& home,
                                 std::string_view suggested) {
  ReservedFile reserved;
  reserved.folder = DownloadFolder(xdg_download, home);
  if (const auto failure = MakeDownloadFolder(reserved.folder)) {
    reserved.failure = ReserveFailure::kNoFolder;
    reserved.folder_failure = *failure;
    return reserved;
  }
  const Files::Descriptor folder(
      ::open(reserved.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.Get() < 0) {
    reserved.failure = ReserveFailure::kNoFolder;
    reserved.folder_failure.error = errno;
    return reserved;
  }
  const auto name = VisibleFileName(suggested);
  for (int attempt = 0; attempt < kMaxNumberedNames; ++attempt) {
    const auto candidate = NumberedName(name, attempt);
    auto file = std::make_shared<const Files::Descriptor>(
        ::openat(folder.Get(), candidate.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR));
    if (file->Get() >= 0) {
      struct stat info {};
      ::fstat(file->Get(), &info);
      reserved.path = reserved.folder / candidate;
      reserved.device = info.st_dev;
      reserved.inode = info.st_ino;
      reserved.held = std::move(file);
      return reserved;
    }
    // Whatever stands at the name (a file, a link, a folder) keeps it; any other failure holds for
    // every name.
    if (errno != EEXIST) {
      reserved.failure = ReserveFailure::kNotWritable;
      return reserved;
    }
  }
  reserved.failure = ReserveFailure::kNoFreeName;
  return reserved;
}

StagedDownload::StagedDownload(const char* xdg_download, const fs::path& home,
                               std::string_view suggested)
    : reserved_(ReserveReceivedFile(xdg_download, home, suggested)),
      name_(VisibleFileName(suggested)) {
  if (reserved_.failure != ReserveFailure::kNone) return;
  std::string pattern = (reserved_.folder / kPrivateFolderPrefix).string() + "XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    RemoveReserved();
    reserved_.path.clear();
    reserved_.failure = ReserveFailure::kNotWritable;
    return;
  }
  private_folder_ = pattern;
  staged_ = private_folder_ / reserved_.path.filename();
  open_ = true;
}

StagedDownload::~StagedDownload() { Abandon(); }

std::optional<fs::path> StagedDownload::Finish() {
  if (!open_) return std::nullopt;
  open_ = false;
  std::optional<fs::path> saved;
  struct stat info {};
  // A writer that wrote no file has nothing to save.
  if (::lstat(staged_.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
    if (TakeReservedName()) {
      saved = reserved_.path;
    } else {
      saved = MoveToFreeName(staged_);
    }
  }
  if (!saved) RemoveReserved();
  RemovePrivateFolder();
  reserved_.held.reset();
  return saved;
}

void StagedDownload::Abandon() {
  if (!open_) return;
  open_ = false;
  RemoveReserved();
  RemovePrivateFolder();
  reserved_.held.reset();
}

bool StagedDownload::IsReserved(const fs::path& path) const {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return false;
  errno = 0;
  return S_ISREG(info.st_mode) && info.st_dev == reserved_.device && info.st_ino == reserved_.inode;
}

bool StagedDownload::TakeOutReserved() {
  // Whatever stands at the name now comes into the private folder in one step, and is looked at
  // there: a check of the name followed by a remove could remove what took the name in between.
  // What plainly is not the reserved file is left alone.
  if (!IsReserved(reserved_.path)) return errno == ENOENT;
  const auto held = private_folder_ / kHeldName;
  if (::rename(reserved_.path.c_str(), held.c_str()) != 0) return errno == ENOENT;
  if (IsReserved(held)) {
    ::unlink(held.c_str());
    return true;
  }
  // Someone else's: it goes back under its name untouched, or under the next free one should
  // that be taken by now; it is never left in the private folder, which goes.
  if (!Files::MoveNoReplace(held, reserved_.path) && !MoveToFreeName(held)) foreign_held_ = true;
  return false;
}

bool StagedDownload::TakeReservedName() {
  if (!TakeOutReserved()) return false;
  // The name is free now; should someone take it first, it is theirs.
  return Files::MoveNoReplace(staged_, reserved_.path);
}

std::optional<fs::path> StagedDownload::MoveToFreeName(const fs::path& from) const {
  for (int attempt = 0; attempt < kMaxNumberedNames; ++attempt) {
    const auto candidate = reserved_.folder / NumberedName(name_, attempt);
    if (Files::MoveNoReplace(from, candidate)) return candidate;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

void StagedDownload::RemoveReserved() {
  if (!private_folder_.empty()) {
    (void)TakeOutReserved();
    return;
  }
  if (IsReserved(reserved_.path)) ::unlink(reserved_.path.c_str());
}

void StagedDownload::RemovePrivateFolder() const {
  if (private_folder_.empty()) return;
  // Only a private folder of ours is written in; a writer's second file there goes with it.
  // Someone else's file that could not be put back keeps it.
  if (foreign_held_) return;
  std::error_code ignored;
  fs::remove_all(private_folder_, ignored);
}

bool KeepReceivedFilePrivate(const fs::path& path) {
  const auto file = Files::OpenToRead(path.string());
  // Check and fchmod use the same descriptor, so replacing the path in between cannot redirect the
  // change.
  if (file.Get() < 0 || Files::Check(file.Get(), {}) != Files::Refusal::kNone) return false;
  return ::fchmod(file.Get(), S_IRUSR | S_IWUSR) == 0;
}

}  // namespace Velarn::Core
