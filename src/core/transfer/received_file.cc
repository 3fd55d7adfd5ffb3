/*
 * Decides where a received file goes, what it is called and who may read it. ReceivedFileTarget
 * picks the folder, creates it when needed, cleans the suggested name and probes for a free path.
 * It only returns that path and creates no file there. KeepReceivedFilePrivate is a separate step
 * for a file that already exists.
 */
#include "core/transfer/received_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "core/base/files.h"
#include "core/transfer/offer_name.h"

namespace Velarn::Core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDownloadsFolder = "Downloads";
constexpr int kMaxNumberedNames = 1000;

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

bool PrepareDownloadFolder(const fs::path& folder) {
  if (IsDirectory(folder)) return true;
  fs::path made;
  for (const auto& part : folder.lexically_normal()) {
    made /= part;
    if (made == made.root_path()) continue;
    // EEXIST also covers a plain file in the way, so the result rests on the final IsDirectory
    // check.
    if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return IsDirectory(folder);
}

std::optional<fs::path> ReceivedFileTarget(const char* xdg_download, const fs::path& home,
                                           std::string_view suggested) {
  const auto folder = DownloadFolder(xdg_download, home);
  if (!PrepareDownloadFolder(folder)) return std::nullopt;
  const auto name = VisibleFileName(suggested);
  for (int attempt = 0; attempt < kMaxNumberedNames; ++attempt) {
    const auto candidate = folder / (attempt == 0 ? name : std::to_string(attempt) + "-" + name);
    struct stat info{};
    // lstat does not follow links, so a dangling link counts as taken. Errors other than ENOENT
    // also rule the candidate out.
    if (::lstat(candidate.c_str(), &info) != 0 && errno == ENOENT) return candidate;
  }
  return std::nullopt;
}

bool KeepReceivedFilePrivate(const fs::path& path) {
  const auto file = Files::OpenToRead(path.string());
  // Check and fchmod use the same descriptor, so replacing the path in between cannot redirect the
  // change.
  if (file.Get() < 0 || Files::Check(file.Get(), {}) != Files::Refusal::kNone) return false;
  return ::fchmod(file.Get(), S_IRUSR | S_IWUSR) == 0;
}

}  // namespace Velarn::Core
