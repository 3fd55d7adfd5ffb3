// The platform label that a host's registration carries and the page shows for this device.
#pragma once

#include <string_view>

#include "core/wire/shared_constants.h"

namespace Velarn::Core {

inline constexpr std::string_view kDevicePlatform = Shared::kDevicePlatform;

}  // namespace Velarn::Core
