// One HTTP download on a client channel of its own, the way a user of the
// library fetches a file: AsyncOpen, the GET once connected, the body's
// bytes counted as they arrive, the channel closed at the end. Shared by the
// download benchmark and the first-download program.
#ifndef COMMKIT_HTTP_BENCH_ONE_DOWNLOAD_H_
#define COMMKIT_HTTP_BENCH_ONE_DOWNLOAD_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "commkit/core/cm_message_block.h"
#include "commkit/core/cm_thread_manager.h"
#include "commkit/http/cm_channel_http_client.h"
#include "commkit/http/cm_http_interface.h"
#include "commkit/http/cm_http_url.h"

namespace commkit_bench {

// Runs a function on the network thread and waits for it. (bench_main.h's
// would bring Google Benchmark into the start of the first-download
// program.)
inline void OnNetwork(std::function<void()> aFn) {
  class Call : public ICmEvent {
   public:
    explicit Call(std::function<void()> aFn) : m_Fn(std::move(aFn)) {}
    CmResult OnEventFire() override {
      m_Fn();
      return CM_OK;
    }

   private:
    std::function<void()> m_Fn;
  };
  CCmThreadManager::Instance()->GetThreadEventQueue(CCmThreadManager::TT_NETWORK)->SendEvent(new Call(std::move(aFn)));
}

class OneDownload : public ICmChannelSink {
 public:
  using Clock = std::chrono::steady_clock;

  OneDownload(std::string aUrl, size_t aExpected) : m_Url(std::move(aUrl)), m_nExpected(aExpected) {}

  // The body's length, or 0 when the download failed or stalled for a
  // minute. Not on the network thread.
  size_t Run() {
    OnNetwork([&] {
      m_Start = Clock::now();
      CCmHttpUrl* url = nullptr;
      if (CCmChannelManager::Instance()->CreateUrl(url, m_Url) != CM_OK) return Finish(true);
      const CmResult rv = CCmChannelManager::Instance()->CreateChannelHttpClient(m_pChannel, url, 0);
      url->ReleaseReference();
      if (rv != CM_OK || m_pChannel->AsyncOpen(this) != CM_OK) Finish(true);
    });
    {
      std::unique_lock<std::mutex> lock(m_Mutex);
      if (!m_Cv.wait_for(lock, std::chrono::minutes(1), [&] { return m_bDone; })) {
        m_bFailed = true;
        m_bDone = true;  // a late end of the channel changes nothing now
      }
    }
    OnNetwork([&] {
      if (!m_pChannel) return;
      m_pChannel->Disconnect(0);
      m_pChannel->ReleaseReference();
      m_pChannel = nullptr;
    });
    return m_bFailed ? 0 : m_nBody;
  }

  // From AsyncOpen to the last byte (or the failure).
  int64_t Micros() const { return std::chrono::duration_cast<std::chrono::microseconds>(m_End - m_Start).count(); }

  void OnConnect(CmResult aReason, ICmChannel*) override {
    if (aReason != CM_OK) return Finish(true);
    CCmMessageBlock empty(0u);
    const CmResult rv = m_pChannel->SendData(empty);
    if (rv != CM_OK && rv != CM_ERROR_PARTIAL_DATA) Finish(true);
  }
  void OnReceive(CCmMessageBlock& aData, ICmTransport*, CCmTransportParameter*) override {
    m_nBody += aData.GetChainedLength();
    if (m_nBody >= m_nExpected) Finish(false);
  }
  void OnSend(ICmTransport*, CCmTransportParameter*) override {}
  void OnDisconnect(CmResult, ICmTransport*) override { Finish(m_nBody < m_nExpected); }

 private:
  void Finish(bool aFailed) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_bDone) return;
    m_End = Clock::now();
    m_bFailed = aFailed;
    m_bDone = true;
    m_Cv.notify_all();
  }

  const std::string m_Url;
  const size_t m_nExpected;
  ICmChannelHttpClient* m_pChannel = nullptr;  // network thread only
  size_t m_nBody = 0;                          // network thread only
  Clock::time_point m_Start;                   // network thread only
  std::mutex m_Mutex;
  std::condition_variable m_Cv;
  Clock::time_point m_End;  // guarded by m_Mutex
  bool m_bDone = false;     // guarded by m_Mutex
  bool m_bFailed = false;   // guarded by m_Mutex
};

}  // namespace commkit_bench

#endif  // COMMKIT_HTTP_BENCH_ONE_DOWNLOAD_H_
