// Helpers of the plug-in's tests: the host's pipe-message field encodings and
// host records.
#ifndef HEADSET_PLUGIN_TESTS_SUPPORT_H_
#define HEADSET_PLUGIN_TESTS_SUPPORT_H_

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/encoding/encoding.h"
#include "headset/host/accessory_api.h"

namespace plugin_test {

inline std::string B64(const void* data, std::size_t n) { return dvo::base64Encode(data, n, false); }
inline std::string T(const std::string& text) { return B64(text.data(), text.size()); }
// Writes the low byte first by shifting, so the result does not depend on the machine's byte
// order: 258 becomes 02 01 00 00. The cast to unsigned gives -1 as four FF bytes.
inline std::string I(std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  const std::uint8_t b[4] = {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                             static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
  return B64(b, 4);
}
inline std::string Msg(const std::string& name, std::initializer_list<std::string> fields) {
  std::string m = T(name);
  for (const auto& f : fields) m += "|" + f;
  return m;
}

inline AccessoryCallInfo Call(std::int32_t id, std::int32_t state) {
  AccessoryCallInfo r{};
  r.callId = id;
  r.kindCode = 1;
  r.stateCode = state;
  // The record starts zeroed and the copy stops one byte short, so the number stays terminated.
  std::strncpy(r.remotePartyNumber, "5550100", sizeof r.remotePartyNumber - 1);
  return r;
}
inline std::string CallRecord(std::int32_t id, std::int32_t state) {
  const AccessoryCallInfo r = Call(id, state);
  return B64(&r, sizeof r);
}

}  // namespace plugin_test

#endif  // HEADSET_PLUGIN_TESTS_SUPPORT_H_
