// The desktop application's end of the vendor link, for tests: creates the
// shared area (owner-only), writes its heartbeat, takes part in the lock
// protocol, answers connection requests with version 2.0 or 1.0, deciphers
// the messages it reads and enciphers the ones it is told to send.
//
// Step() runs one cycle at the given time; the program (fake_ulkora_connect)
// calls it on a timer, in-process tests call it themselves on a driven
// clock. Thread safety: every operation may be called from any thread.
#ifndef TESTKIT_FAKE_ULKORA_CONNECT_FAKE_ULKORA_SERVER_H_
#define TESTKIT_FAKE_ULKORA_CONNECT_FAKE_ULKORA_SERVER_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "headset/plugin/CallControlPluginLibrary/secure_ipc/ipc_message.h"
#include "headset/plugin/CallControlPluginLibrary/secure_ipc/shared_mem_layout.h"

namespace platform {
class SharedMemory;
}
namespace ostrel_sdk::internal::secure_ipc {
class CCryptor;
class CSecureIPCSharedMemLock;
}  // namespace ostrel_sdk::internal::secure_ipc

namespace testkit {

class FakeUlkoraServer {
 public:
  struct Options {
    std::string areaName = ostrel_sdk::internal::secure_ipc::layout::kAreaName;
    std::string lockName = ostrel_sdk::internal::secure_ipc::layout::kLockName;
    std::string serverId;
    std::string keyConstantA;
    std::string keyConstantB;
    bool answerVersion1 = false;
    std::size_t areaSize = ostrel_sdk::internal::secure_ipc::layout::kAreaSize;  // a wrong size for tests
  };

  // One record read from the area, as it came.
  struct Received {
    ostrel_sdk::internal::secure_ipc::layout::Id sender{};
    std::string data;   // the record's bytes (cipher text for messages)
    std::string plain;  // deciphered text; for handshake texts the text itself
    bool handshake = false;
  };

  explicit FakeUlkoraServer(Options options);
  ~FakeUlkoraServer();  // removes the area's name

  // Makes the area (removing a stale one of the same name first).
  bool Start(std::error_code& ec);

  // One cycle at `nowMs`: heartbeat (unless stopped), lock, read, write.
  void Step(std::int64_t nowMs);

  void SetHeartbeat(bool running);
  void WriteHeartbeat(std::int64_t value);
  void SetAnswerVersion1(bool v1);

  // Enciphered with the latest client's key and queued for it.
  bool SendJson(const std::string& json);
  // Plain text to the latest client ("Connection Disconnected" and the like).
  bool SendPlain(const std::string& text);
  // A record to the latest client from another sender id, or with a length
  // field of its own; `encipher` runs the text through the client's cipher.
  bool SendRaw(const std::string& text, const std::optional<std::string>& senderOverride,
               std::optional<std::uint32_t> lengthOverride, bool encipher);

  // Waits up to `timeoutMs` of real time until `count` records were read.
  bool WaitReceived(std::size_t count, int timeoutMs);
  std::vector<Received> ReceivedRecords();
  std::vector<std::string> Messages();  // deciphered non-handshake texts
  int Handshakes();
  std::optional<ostrel_sdk::internal::secure_ipc::layout::Id> LatestClient();
  void* Area();

 private:
  // REQUIRES: mutex_ held.
  void DeliverLocked(const ostrel_sdk::internal::secure_ipc::layout::Record& record);

  Options options_;
  ostrel_sdk::internal::secure_ipc::layout::Id serverId_{};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::unique_ptr<platform::SharedMemory> area_;
  std::unique_ptr<ostrel_sdk::internal::secure_ipc::CSecureIPCSharedMemLock> lock_;
  bool heartbeat_ = true;
  std::map<ostrel_sdk::internal::secure_ipc::layout::Id, std::shared_ptr<ostrel_sdk::internal::secure_ipc::CCryptor>>
      ciphers_;
  std::optional<ostrel_sdk::internal::secure_ipc::layout::Id> latest_;
  std::deque<ostrel_sdk::internal::secure_ipc::layout::Record> outgoing_;
  std::vector<Received> received_;
  int handshakes_ = 0;
};

}  // namespace testkit

#endif  // TESTKIT_FAKE_ULKORA_CONNECT_FAKE_ULKORA_SERVER_H_
