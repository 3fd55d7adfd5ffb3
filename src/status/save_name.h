// The name the save panel proposes for a received file, and the folder it opens in.
#pragma once

#include <filesystem>
#include <string>

namespace Velarn::Status {

// `name` when it passes the offer checks of a file transfer's name (no path, device, control or format
// character, and a length the file system can hold), without leading dots so that it is never saved as a
// hidden file; otherwise, NULL included, the fixed fallback name. Whatever a caller hands the panel, its name
// field never holds another text.
std::string ProposedSaveName(const char* name);

struct SaveProposal {
  std::filesystem::path folder;
  std::string name;
};

// Where the panel opens and what it proposes: the download folder that files saved without asking
// go to (`xdg_download` and `home` as for those; made when missing) and in it the proposed name, or
// the first of "1-", "2-", ... before it that is not taken there. When the folder cannot be had,
// the home folder and the proposed name; when every numbered name is taken, the download folder and
// the proposed name. Creates no file.
SaveProposal ProposedSaveTarget(const char* name, const char* xdg_download,
                                const std::filesystem::path& home);

}  // namespace Velarn::Status
