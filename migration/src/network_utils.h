// The network-adapter address text that goes into the channel key.
//
// "First adapter" on this system: the network interfaces are taken in
// interface-index order and loopback interfaces are skipped; the first one
// left gives the first 6 bytes of its hardware address (bytes it does not
// have read as 0) as 12 upper-case hexadecimal digits. The team-messaging
// client on the same machine applies the same rule.
#ifndef MIGRATION_SRC_NETWORK_UTILS_H_
#define MIGRATION_SRC_NETWORK_UTILS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace dvo {

struct AdapterInfo {
  unsigned index = 0;
  bool loopback = false;
  std::string name;
  std::vector<std::uint8_t> physicalAddress;
};

class PlatfromUtils {
 public:
  // The list from the system; false when it cannot be had.
  using AdapterSource = std::function<bool(std::vector<AdapterInfo>&)>;

  static std::string getMacAddress();
  // The rule above; empty when no adapter is left.
  static std::string firstAdapterAddress(std::vector<AdapterInfo> adapters);
  // Replaces the system's list (tests); an empty function restores it.
  static void setAdapterSource(AdapterSource source);
  static bool systemAdapters(std::vector<AdapterInfo>& adapters);
};

// Reads the adapter text for a caller; its name is informational only.
class NetworkUtils {
 public:
  explicit NetworkUtils(std::string name = "NetworkUtils") : name_(std::move(name)) {}
  std::string getMacAddress() const { return PlatfromUtils::getMacAddress(); }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
};

}  // namespace dvo

#endif  // MIGRATION_SRC_NETWORK_UTILS_H_
