// The platform label that a host's registration carries and the page shows for this device.
#pragma once

#include <string_view>

namespace Velarn::Core {

inline constexpr std::string_view kDevicePlatform = "Linux";

}  // namespace Velarn::Core
