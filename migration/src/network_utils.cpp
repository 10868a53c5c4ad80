/*
 * Lists the machine's network interfaces and turns one hardware address into text. getMacAddress
 * takes the list from a replaceable source, or from getifaddrs when none is set, and hands it to
 * firstAdapterAddress, which does the choosing and formatting. The source is process-wide state
 * behind one mutex.
 */
#include "migration/src/network_utils.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "migration/src/ipc/log.h"

namespace dvo {
namespace {

std::mutex& sourceMutex() {
  static std::mutex mutex;
  return mutex;
}

// Guarded by sourceMutex(); hold the lock while touching the reference.
PlatfromUtils::AdapterSource& source() {
  static PlatfromUtils::AdapterSource instance;
  return instance;
}

#define NETWORK_LOG(level, expr) MIGRATION_LOG_TO(::migration::log::kNetworkLogger, level, expr)

}  // namespace

bool PlatfromUtils::systemAdapters(std::vector<AdapterInfo>& adapters) {
  adapters.clear();
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // ifa_addr may be null, and an interface also appears once per IP address; the AF_PACKET entry
    // is the one with the hardware address.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    AdapterInfo info;
    info.index = static_cast<unsigned>(link->sll_ifindex);
    info.loopback = (entry->ifa_flags & IFF_LOOPBACK) != 0;
    info.name = entry->ifa_name ? entry->ifa_name : "";
    // sll_halen can exceed the 8 bytes that sll_addr holds, so the copy is capped.
    const std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof link->sll_addr);
    info.physicalAddress.assign(link->sll_addr, link->sll_addr + length);
    adapters.push_back(std::move(info));
  }
  ::freeifaddrs(list);
  return true;
}

void PlatfromUtils::setAdapterSource(AdapterSource replacement) {
  std::lock_guard lock(sourceMutex());
  source() = std::move(replacement);
}

std::string PlatfromUtils::firstAdapterAddress(std::vector<AdapterInfo> adapters) {
  // Interfaces with equal indexes keep their listed order, so the result stays repeatable.
  std::stable_sort(adapters.begin(), adapters.end(),
                   [](const AdapterInfo& a, const AdapterInfo& b) { return a.index < b.index; });
  for (const AdapterInfo& adapter : adapters) {
    if (adapter.loopback) continue;
    // Zeroed first, so a one-byte address 12 gives "120000000000".
    std::uint8_t bytes[6] = {};
    std::copy_n(adapter.physicalAddress.begin(), std::min<std::size_t>(6, adapter.physicalAddress.size()), bytes);
    // Twelve digits and the terminating null.
    char text[13];
    std::snprintf(text, sizeof text, "%.2X%.2X%.2X%.2X%.2X%.2X", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                  bytes[5]);
    return text;
  }
  return {};
}

std::string PlatfromUtils::getMacAddress() {
  NETWORK_LOG(DVOLOG_DEBUG, "Entering into getMacAddress");
  AdapterSource current;
  {
    // Only the copy is made under the lock; the source runs after it is released and may itself
    // call setAdapterSource.
    std::lock_guard lock(sourceMutex());
    current = source();
  }
  std::vector<AdapterInfo> adapters;
  const bool listed = current ? current(adapters) : systemAdapters(adapters);
  if (listed) {
    NETWORK_LOG(DVOLOG_INFO, "GetAdaptersAddresses() success");
    const std::string text = firstAdapterAddress(std::move(adapters));
    if (!text.empty()) {
      NETWORK_LOG(DVOLOG_DEBUG, "<-- Returning: [" << text << "]");
      return text;
    }
  }
  // Reached when the listing fails and also when it succeeds but leaves no usable adapter.
  NETWORK_LOG(DVOLOG_ERROR, "GetAdaptersAddresses() error");
  return {};
}

}  // namespace dvo
