// The name the save panel proposes for a received file.
#pragma once

#include <string>

namespace Velarn::Status {

// `name` when it passes the offer checks of a file transfer's name (no path, device, control or format
// character, and a length the file system can hold), without leading dots so that it is never saved as a
// hidden file; otherwise, NULL included, the fixed fallback name. Whatever a caller hands the panel, its name
// field never holds another text.
std::string ProposedSaveName(const char* name);

}  // namespace Velarn::Status
