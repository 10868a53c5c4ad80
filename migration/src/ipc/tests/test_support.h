// Helpers of the migration channel tests: unique topics and raw views of rings.
#ifndef MIGRATION_SRC_IPC_TESTS_TEST_SUPPORT_H_
#define MIGRATION_SRC_IPC_TESTS_TEST_SUPPORT_H_

#include <unistd.h>

#include <atomic>
#include <string>

#include "migration/src/ipc/endpoint.h"
#include "migration/src/ipc/ipc_message.h"

namespace migration::testing {

using Packet = ipc::packet<IpcMessage, 4096>;
using Ring = ipc::channel<Packet, 50>;
using Sender = ipc::send_endpoint<IpcMessage, 50, 4096>;
using Receiver = ipc::receive_endpoint<IpcMessage, 50, 4096>;

inline constexpr std::size_t kMappingSize = 208224;

// A topic no other test or run uses.
inline std::string uniqueTopic(const std::string& stem) {
  static std::atomic<int> counter{0};
  return "mt" + stem + std::to_string(::getpid()) + "x" + std::to_string(++counter);
}

// 32 key bytes 0, 1, 2, ... (+ offset) as key text.
inline std::string keyText(int offset = 0) {
  std::string key(32, '\0');
  for (int i = 0; i < 32; ++i) key[static_cast<std::size_t>(i)] = static_cast<char>(i + offset);
  return crypto::encodeKeyText(key);
}

}  // namespace migration::testing

#endif  // MIGRATION_SRC_IPC_TESTS_TEST_SUPPORT_H_
