// What the host tells the relay about itself besides its name and platform: its local IPv4
// addresses, the hardware addresses of its network interfaces and the login name of its user.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/wire/message.h"

namespace Velarn::Core {

// One network interface as the system lists it.
struct NetworkInterface {
  std::string name;
  bool up = false;  // operationally up (administratively up and running)
  bool loopback = false;
  std::vector<std::array<std::uint8_t, 4>> ipv4;  // unicast IPv4 addresses, in the system's order
  std::vector<std::uint8_t> hardware;  // the link-layer address, empty when there is none
};

// The machine's interfaces in the system's order, or nullopt when they cannot be listed.
std::optional<std::vector<NetworkInterface>> ListNetworkInterfaces();

// The details from a list of interfaces (nullopt: the listing failed) and the user's login name.
DeviceDetails SelectDeviceDetails(const std::optional<std::vector<NetworkInterface>>& interfaces,
                                  const std::string& login_name);

}  // namespace Velarn::Core
