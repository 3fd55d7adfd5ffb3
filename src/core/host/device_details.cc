/*
 * Collects the machine's network interfaces and turns them into the texts of a DeviceDetails
 * record. ListNetworkInterfaces does the system calls and keeps raw bytes and flags;
 * SelectDeviceDetails only filters and formats what it is given. The result of the first, nullopt
 * included, is meant to go straight into the second, and no state is shared between them.
 */
#include "core/host/device_details.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/base/text.h"
#include "core/host/agent_texts.h"
#include "core/wire/shared_constants.h"

namespace Velarn::Core {

namespace {

constexpr std::size_t kAddressListLimit = 256;
constexpr std::size_t kUserLimit = 80;

std::string Limit(std::string_view text, std::size_t units) {
  return std::string(Utf16Prefix(text, units));
}

std::string Join(const std::vector<std::string>& entries) {
  std::string joined;
  for (const auto& entry : entries) {
    if (!joined.empty()) joined += AgentTexts::kDetailSeparator;
    joined += entry;
  }
  return joined;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (auto byte : bytes) {
    // High four bits first, so the byte 0x0A gives "0A" and the text is always twice as long as
    // the input.
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

}  // namespace

std::optional<std::vector<NetworkInterface>> ListNetworkInterfaces() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::vector<NetworkInterface> interfaces;
  // getifaddrs gives one entry per address; they are gathered per interface in the order names
  // first appear.
  auto find = [&](const char* name) -> NetworkInterface& {
    auto it = std::ranges::find_if(interfaces, [&](const auto& i) { return i.name == name; });
    // The reference holds only until the next emplace_back, which may move the elements; the loop
    // below fetches it anew for each entry.
    if (it != interfaces.end()) return *it;
    return interfaces.emplace_back(NetworkInterface{.name = name});
  };
  for (auto* entry = list; entry; entry = entry->ifa_next) {
    if (!entry->ifa_name) continue;
    auto& item = find(entry->ifa_name);
    item.up = (entry->ifa_flags & IFF_UP) && (entry->ifa_flags & IFF_RUNNING);
    item.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    // An entry without an address still leaves its interface in the list with its flags.
    if (!entry->ifa_addr) continue;
    if (entry->ifa_addr->sa_family == AF_INET) {
      sockaddr_in address{};
      std::memcpy(&address, entry->ifa_addr, sizeof address);
      std::array<std::uint8_t, 4> bytes{};
      std::memcpy(bytes.data(), &address.sin_addr.s_addr, 4);
      item.ipv4.push_back(bytes);
    } else if (entry->ifa_addr->sa_family == AF_PACKET) {
      sockaddr_ll link{};
      std::memcpy(&link, entry->ifa_addr, sizeof link);
      const auto length = std::min<std::size_t>(link.sll_halen, sizeof link.sll_addr);
      item.hardware.assign(link.sll_addr, link.sll_addr + length);
    }
  }
  ::freeifaddrs(list);
  return interfaces;
}

DeviceDetails SelectDeviceDetails(const std::optional<std::vector<NetworkInterface>>& interfaces,
                                  const std::string& login_name) {
  const std::string no_value(Shared::kNoValue);
  // A failed listing gives the no-value text, while a listing without a match gives empty texts.
  if (!interfaces)
    return DeviceDetails{no_value, no_value, Limit(login_name, kUserLimit), no_value};
  std::vector<std::string> addresses;
  std::vector<std::string> hardware;
  for (const auto& item : *interfaces) {
    if (!item.up || item.loopback) continue;
    for (const auto& a : item.ipv4) {
      if (a[0] == 127) continue;
      addresses.push_back(std::to_string(a[0]) + "." + std::to_string(a[1]) + "." +
                          std::to_string(a[2]) + "." + std::to_string(a[3]));
    }
    const auto text = Hex(item.hardware);
    // Twelve digits mean a six-byte address, which also drops interfaces that have none. The IPv4
    // addresses added above stay in either case.
    if (text.size() != 12 || text == AgentTexts::kExcludedHardwareAddress1 ||
        text == AgentTexts::kExcludedHardwareAddress2) {
      continue;
    }
    if (std::ranges::find(hardware, text) == hardware.end()) hardware.push_back(text);
  }
  return DeviceDetails{Limit(Join(addresses), kAddressListLimit),
                       Limit(Join(hardware), kAddressListLimit), Limit(login_name, kUserLimit),
                       no_value};
}

}  // namespace Velarn::Core
