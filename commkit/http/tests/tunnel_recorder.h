// Test support for the proxy stages and the proxy connector: the part of a
// stand-in owner that records the attempt's outcomes and the bytes that
// come back through the tunnel. Owners add their own OnConnectIndication
// (its shape is the stage's) and record each reason under `mu`.
#ifndef COMMKIT_HTTP_TESTS_TUNNEL_RECORDER_H_
#define COMMKIT_HTTP_TESTS_TUNNEL_RECORDER_H_

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "commkit/transport/cm_transport_tcp.h"

namespace cmtest {

class TunnelRecorder : public ICmTransportSink {
 public:
  void OnReceive(CCmMessageBlock& aData, ICmTransport*, CCmTransportParameter*) override {
    const CCmString bytes = aData.FlattenChained();
    std::lock_guard<std::mutex> lock(mu);
    data += bytes;
  }
  void OnSend(ICmTransport*, CCmTransportParameter*) override {}
  void OnDisconnect(CmResult, ICmTransport*) override {}

  // The first outcome, if any came.
  std::optional<long> Reason() {
    std::lock_guard<std::mutex> lock(mu);
    return reasons.empty() ? std::nullopt : std::optional<long>(reasons.front());
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return reasons.size();
  }
  std::string Data() {
    std::lock_guard<std::mutex> lock(mu);
    return data;
  }

  std::mutex mu;
  std::vector<long> reasons;
  std::string data;
};

}  // namespace cmtest

#endif  // COMMKIT_HTTP_TESTS_TUNNEL_RECORDER_H_
