#include "status/save_name.h"

#include "core/transfer/received_file.h"

namespace Velarn::Status {

std::string ProposedSaveName(const char* name) { return Core::VisibleFileName(name != nullptr ? name : ""); }

SaveProposal ProposedSaveTarget(const char* name, const char* xdg_download,
                                const std::filesystem::path& home) {
  std::string proposed = ProposedSaveName(name);
  if (const auto target = Core::ReceivedFileTarget(xdg_download, home, proposed)) {
    return {target->parent_path(), target->filename().string()};
  }
  const auto folder = Core::DownloadFolder(xdg_download, home);
  return {Core::PrepareDownloadFolder(folder) ? folder : home, std::move(proposed)};
}

}  // namespace Velarn::Status
