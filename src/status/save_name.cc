/*
 * Turns a null name into empty text before Core::VisibleFileName derives the proposal.
 */
#include "status/save_name.h"

#include "core/transfer/received_file.h"

namespace Velarn::Status {

std::string ProposedSaveName(const char* name) { return Core::VisibleFileName(name != nullptr ? name : ""); }

}  // namespace Velarn::Status
