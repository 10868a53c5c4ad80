// What the team-messaging client's side of the migration channel knows on its
// own, written from the channel's rules rather than taken from the service:
// the channel settings file, the channel key, the user name and the adapter
// text that go into it, and the ring names. A test that runs the service
// against this peer therefore checks the service's reading of those rules.
#ifndef TESTKIT_FAKE_ORVIAL_PEER_CHANNEL_H_
#define TESTKIT_FAKE_ORVIAL_PEER_CHANNEL_H_

#include <string>

namespace fake_orvial {

// Rings: the service writes "P2O_" + id and reads "O2P_" + id.
inline constexpr const char kServiceWritesPrefix[] = "P2O_";
inline constexpr const char kServiceReadsPrefix[] = "O2P_";

struct PeerSettings {
  std::string handlerId = "7c3e9a52-4b1d-4f06-9d8e-2a6f51c0b3e7";
  std::string keyConstant;  // 32 bytes
  ~PeerSettings();
};

// The settings file (handler_id=..., key_constant=...; '#' comment lines), a
// private file of the user; false with a reason that never holds the key.
bool readSettings(const std::string& path, PeerSettings& out, std::string& error);

// K ^ (N + U + E) after E ^= M and, when N is not empty, N ^= E and U ^= N
// (X ^= Y over the indices below both lengths).
std::string channelKey(const std::string& K, std::string E, std::string U, const std::string& M, std::string N);

// The effective user's name; empty when it cannot be had.
std::string userName();

// The first non-loopback interface by index: the first 6 bytes of its
// hardware address as 12 upper-case hexadecimal digits; empty when none.
std::string adapterText();

}  // namespace fake_orvial

#endif  // TESTKIT_FAKE_ORVIAL_PEER_CHANNEL_H_
