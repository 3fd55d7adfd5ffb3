// Which links the application hands to the system's URL launcher: https ones, and http ones that lead to
// this computer (a relay on loopback). Anything else (file:, custom schemes, http elsewhere) never
// reaches the launcher.
#pragma once

#include <string>
#include <string_view>

namespace Velarn::App {

// The link as it will be opened. Raises InvalidArgumentError: kLinkNotAbsoluteText when the text is not
// an absolute address, kLinkRefusedText when it is one the application does not open.
std::string CheckedDeviceLink(std::string_view link);

}  // namespace Velarn::App
