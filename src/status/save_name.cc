#include "status/save_name.h"

#include "core/transfer/offer_name.h"
#include "status/status_texts.h"

namespace Velarn::Status {

std::string ProposedSaveName(const char* name) {
  if (name != nullptr && Core::ValidOfferName(name)) return name;
  return std::string(kFallbackSaveName);
}

}  // namespace Velarn::Status
