// The HTTP client against a server in a process of its own
// (testkit/http_peer's program): an ordinary exchange, and a server that
// dies mid-response, which a peer thread in the test's own process cannot
// show (killing it would take the test with it).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/tests/test_support.h"
#include "commkit/http/cm_channel_http_client.h"
#include "commkit/http/cm_http_interface.h"
#include "commkit/http/cm_http_url.h"
#include "commkit/transport/tests/connector_test_support.h"
#include "testkit/http_peer/http_peer_process.h"
#include "testkit/wait/wait.h"

namespace {
namespace channel_http_peer_process_test {

using cmtest::OnNet;
using httppeer::HttpPeerProcess;
using httppeer::Reply;

struct Sink : ICmChannelSink {
  void OnConnect(CmResult reason, ICmChannel* channel) override {
    if (reason != CM_OK) {
      std::lock_guard<std::mutex> lock(mu);
      disconnects.push_back(reason);
      return;
    }
    CCmMessageBlock empty(0u);
    channel->SendData(empty);
  }
  void OnReceive(CCmMessageBlock& data, ICmTransport*, CCmTransportParameter*) override {
    std::lock_guard<std::mutex> lock(mu);
    received.push_back(data.FlattenChained());
  }
  void OnSend(ICmTransport*, CCmTransportParameter*) override {}
  void OnDisconnect(CmResult reason, ICmTransport*) override {
    std::lock_guard<std::mutex> lock(mu);
    disconnects.push_back(reason);
  }
  std::vector<std::string> Received() {
    std::lock_guard<std::mutex> lock(mu);
    return received;
  }
  std::vector<CmResult> Disconnects() {
    std::lock_guard<std::mutex> lock(mu);
    return disconnects;
  }
  std::mutex mu;
  std::vector<std::string> received;
  std::vector<CmResult> disconnects;
};

class HttpPeerProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    ASSERT_NE(CCmThreadManager::Instance(), nullptr);
    std::string templ = (std::filesystem::temp_directory_path() / "http_peer_process_XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    if (channel_) {
      OnNet([&] {
        channel_->Disconnect(CM_OK);
        channel_->ReleaseReference();
        return CM_OK;
      });
    }
    for (int i = 0; i < 3; ++i) {
      OnNet([] { return CM_OK; });  // deferred deletions
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // A GET of /p from the peer, optionally streamed (option 312).
  CmResult Open(uint16_t port, bool streaming) {
    return OnNet([&] {
      CCmHttpUrl* url = nullptr;
      CmResult rv = CCmChannelManager::Instance()->CreateUrl(url, "http://127.0.0.1:" + std::to_string(port) + "/p");
      if (rv != CM_OK) return rv;
      rv = CCmChannelManager::Instance()->CreateChannelHttpClient(channel_, url, 0);
      url->ReleaseReference();
      if (rv != CM_OK) return rv;
      if (streaming) {
        int one = 1;
        channel_->SetOption(CM_OPT_CHANNEL_HTTP_STREAMING, &one);
      }
      return channel_->AsyncOpen(&sink_);
    });
  }

  std::filesystem::path dir_;
  ICmChannelHttpClient* channel_ = nullptr;
  Sink sink_;
};

TEST_F(HttpPeerProcessTest, ExchangeIsRecordedByTheProcess) {
  Reply r;
  r.bytes = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: keep-alive\r\n\r\nhello";
  r.cuts = {10, 40};  // cut inside the status line and inside the head
  HttpPeerProcess peer(HTTP_PEER_PROGRAM, dir_, {r});
  ASSERT_NE(peer.Port(), 0);
  ASSERT_EQ(Open(peer.Port(), false), CM_OK);
  ASSERT_TRUE(testkit::wait_until([&] { return !sink_.Received().empty(); }));
  EXPECT_EQ(sink_.Received(), std::vector<std::string>{"hello"});
  EXPECT_TRUE(sink_.Disconnects().empty());
  ASSERT_TRUE(peer.Finish());
  EXPECT_EQ(peer.Recorded(0).rfind("GET /p HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.Port()) + "\r\n", 0),
            0u);
}

// The server process is killed while a response is under way: the channel
// reports the end of its connection once, and nothing of the unfinished
// body is delivered as if it were whole.
TEST_F(HttpPeerProcessTest, ServerKilledMidResponseGivesOneDisconnect) {
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t cut;   // sent at once; the rest after a pause the kill cuts short
    bool streaming;
    std::vector<std::string> delivered;  // streaming: the complete chunk; until close: what came
  };
  const Case cases[] = {
      {"streamed chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n5\r\nefghi\r\n0\r\n\r\n",
       std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n5\r\nef").size(), true, {"abcd"}},
      {"framed by length", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: keep-alive\r\n\r\n0123456789",
       std::string("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nConnection: keep-alive\r\n\r\n012").size(), false, {}},
      {"until close", "HTTP/1.1 200 OK\r\n\r\n0123456789", std::string("HTTP/1.1 200 OK\r\n\r\n012").size(), false,
       {"012"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r;
    r.bytes = c.bytes;
    r.cuts = {c.cut};
    r.pauseMs = 600000;  // never reached: the kill comes first
    HttpPeerProcess peer(HTTP_PEER_PROGRAM, dir_, {r});
    ASSERT_NE(peer.Port(), 0);
    ASSERT_EQ(Open(peer.Port(), c.streaming), CM_OK);
    ASSERT_TRUE(peer.WaitRequests(1));
    // The head (and the piece with it, one send) has arrived.
    ASSERT_TRUE(testkit::wait_until([&] {
      int32_t status = 0;
      OnNet([&] { return channel_->GetResponseStatus(status); });
      return status == 200;
    }));
    if (c.streaming) {
      ASSERT_TRUE(testkit::wait_until([&] { return !sink_.Received().empty(); }));
    }
    peer.Kill();
    ASSERT_TRUE(testkit::wait_until([&] { return !sink_.Disconnects().empty(); }));
    for (int i = 0; i < 3; ++i) {
      OnNet([] { return CM_OK; });  // a second report would be queued by now
    }
    const std::vector<CmResult> disconnects = sink_.Disconnects();
    ASSERT_EQ(disconnects.size(), 1u);
    EXPECT_NE(disconnects[0], CM_OK);
    EXPECT_NE(disconnects[0], CM_ERROR_HTTP_STREAM_END);
    // A body that ends with the connection is handed over when it ends.
    EXPECT_EQ(sink_.Received(), c.delivered);
    OnNet([&] {
      channel_->Disconnect(CM_OK);
      channel_->ReleaseReference();
      return CM_OK;
    });
    channel_ = nullptr;
    sink_.received.clear();
    sink_.disconnects.clear();
  }
}

}  // namespace channel_http_peer_process_test
}  // namespace
