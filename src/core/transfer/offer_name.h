// The rule an offered file name must pass: a name that can never name a path, a device or something else
// than the file itself, and that the file system can hold. The file transfer checks every offer with it, and
// whatever proposes a name to save a received file under (the status plug-in's save panel) uses the same.
#pragma once

#include <string_view>

namespace Velarn::Core {

// Not empty or blank; at most 180 UTF-16 units and 207 UTF-8 bytes; no trailing '.' or ' '; no control,
// format (or line or paragraph separator) or forbidden character; neither reserved name; no reserved device
// name before the first '.'.
bool ValidOfferName(std::string_view name);

}  // namespace Velarn::Core
