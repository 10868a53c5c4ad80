// The no-partial-data sender and the length-prefixed connection over a
// scripted transport, made by their adapters over fake plain connectors.
#include "commkit/connsvc/cs_pkg_sender.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "commkit/core/cm_message_block.h"
#include "commkit/transport/cm_transport_parameter.h"
#include "commkit/transport/tests/scripted_transport.h"
#include "hostlibs/dvologger/testing/capture.h"

namespace {
namespace pkg_sender_test {

using dvologger::testing::Capture;
using Bytes = std::string;

// Installed by the test fixture for the length of each test; it does nothing and returns 0.
int NoPin() { return 0; }

class UserSink : public ICmTransportSink, public ICmAcceptorConnectorSink {
 public:
  void OnReceive(CCmMessageBlock& data, ICmTransport*, CCmTransportParameter*) override {
    received.push_back(data.FlattenChained());
  }
  void OnSend(ICmTransport*, CCmTransportParameter*) override { ++sends; }
  void OnDisconnect(CmResult reason, ICmTransport*) override { disconnects.push_back(reason); }
  // Does what an upper layer does with a new connection: takes its own reference first, then opens
  // it with itself as the sink. A failed connect arrives with no transport, and only the reason is
  // recorded.
  void OnConnectIndication(CmResult reason, ICmTransport* trpt, ICmAcceptorConnectorId* id) override {
    indications.push_back(reason);
    lastId = id;
    if (trpt) {
      trpt->AddReference();
      trpt->OpenWithSink(this);
      conns.push_back(trpt);
    }
  }
  // Gives back the reference for each entry in conns; a test that releases them by hand has to
  // clear the list first.
  ~UserSink() override {
    for (ICmTransport* t : conns) t->ReleaseReference();
  }
  std::vector<std::string> received;
  int sends = 0;
  std::vector<CmResult> disconnects;
  std::vector<CmResult> indications;
  std::vector<ICmTransport*> conns;
  ICmAcceptorConnectorId* lastId = nullptr;
};

// A plain connector that connects when the test says so.
class FakeConnector : public ICmConnector {
 public:
  // Only counts and never deletes, as the fakes live on the test's stack. A test reads refs at the
  // end to see that the adapter let go.
  uint32_t AddReference() override { return ++refs; }
  uint32_t ReleaseReference() override { return --refs; }
  int IsConnector() override { return 1; }
  // Keeps the sink and connects nothing; the test plays the network by calling
  // sink->OnConnectIndication itself.
  void AsycConnect(ICmAcceptorConnectorSink* s, const CCmInetAddr&, CCmTimeValue*, CCmInetAddr*) override {
    sink = s;
    ++connects;
  }
  void CancelConnect(CmResult r) override {
    sink = nullptr;
    cancels.push_back(r);
  }
  ICmAcceptorConnectorSink* sink = nullptr;
  int refs = 0;
  int connects = 0;
  std::vector<CmResult> cancels;
};

class FakeAcceptor : public ICmAcceptor {
 public:
  uint32_t AddReference() override { return ++refs; }
  uint32_t ReleaseReference() override { return --refs; }
  int IsConnector() override { return 0; }
  CmResult StartListen(ICmAcceptorConnectorSink* s, const CCmInetAddr&, int) override {
    sink = s;
    return CM_OK;
  }
  CmResult StopListen(CmResult) override {
    ++stops;
    // Not CM_OK, so that a test can see this very answer come back through the adapter.
    return CS_REASON_ALREADY_DISCONNECTED;
  }
  CmResult SetOption(uint32_t, void*) override { return CM_OK; }
  CmResult GetOption(uint32_t, void*) override { return CM_OK; }
  ICmAcceptorConnectorSink* sink = nullptr;
  int refs = 0;
  int stops = 0;
};

// Delivers bytes as if the transport had just read them. bytes may be empty: the split test feeds
// empty pieces too.
void Feed(ICmTransportSink* conn, cmtest::ScriptedTransport& t, const Bytes& bytes) {
  CCmMessageBlock mb(static_cast<uint32_t>(bytes.size()));
  mb.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
  conn->OnReceive(mb, &t, nullptr);
}

// Four bytes, most significant first: 300 is 0x12C and gives 00 00 01 2C.
Bytes Prefix(uint32_t n) {
  return Bytes{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// Deletes the block after the call whatever the result, unless keep is given; then the caller owns
// it and can look at what a refused send left in it.
CmResult Send(ICmTransport* conn, const Bytes& text, CCmMessageBlock** keep = nullptr) {
  auto* mb = new CCmMessageBlock(static_cast<uint32_t>(text.size()) + 1);
  mb->Write(text.data(), static_cast<uint32_t>(text.size()));
  const CmResult rv = conn->SendData(*mb);
  if (keep) {
    *keep = mb;
  } else {
    delete mb;
  }
  return rv;
}

// A connection of kind T connected over the scripted transport.
template <class T>
struct Connected {
  // The order matters: AsycConnect gives low its sink, and only then can the connect be reported
  // through it. That report runs up through the adapter to user, which takes and opens the
  // connection. conn stays null if nothing arrived, so tests check it first.
  Connected() : adapter(new CConnConnectorT<T>(&low, 0)) {
    adapter->AddReference();
    adapter->AsycConnect(&user, CCmInetAddr());
    low.sink->OnConnectIndication(CM_OK, &trpt, &low);
    conn = user.conns.empty() ? nullptr : user.conns[0];
  }
  ~Connected() {
    adapter->ReleaseReference();
  }
  // Members are destroyed in reverse order, so user releases the connection while low and trpt
  // still exist; keep user declared after them.
  cmtest::ScriptedTransport trpt;
  FakeConnector low;
  UserSink user;
  CConnConnectorT<T>* adapter;
  ICmTransport* conn = nullptr;
  // Read on each call, because the connection sets itself as trpt's sink only when it is opened.
  ICmTransportSink* lowSink() { return trpt.sink; }
};

class CsPkgSenderTest : public ::testing::Test {
 protected:
  void SetUp() override { CsSetThreadPinnerForTesting(&NoPin); }
  void TearDown() override { CsSetThreadPinnerForTesting(nullptr); }
};

TEST_F(CsPkgSenderTest, AMessageIsTakenWholeOrRefusedUntilOnSend) {
  Connected<CPkgSender> c;
  ASSERT_NE(c.conn, nullptr);
  EXPECT_EQ(c.user.indications, (std::vector<CmResult>{CM_OK}));
  EXPECT_EQ(c.user.lastId, c.adapter);
  EXPECT_EQ(c.trpt.refs, 1u);
  // Each script entry answers one transport call with a result and the number of bytes it takes.
  // The first takes "hel" of "hello", the second, at OnSend, one more "l".
  c.trpt.script.push_back({CM_ERROR_PARTIAL_DATA, 3});
  c.trpt.script.push_back({CM_ERROR_PARTIAL_DATA, 1});
  // CM_OK although only three bytes left: the sender has taken the message and keeps "lo" itself.
  EXPECT_EQ(Send(c.conn, "hello"), CM_OK);
  // Until the transport's OnSend the rest is not offered again.
  CCmMessageBlock* refused = nullptr;
  EXPECT_EQ(Send(c.conn, "world", &refused), CM_ERROR_PARTIAL_DATA);
  EXPECT_EQ(refused->GetChainedLength(), 5u);  // still the caller's
  delete refused;
  // The refused message never reached the transport; the one call is the one for "hello".
  EXPECT_EQ(c.trpt.calls, 1);
  // An OnSend that still leaves a rest owes another one.
  c.lowSink()->OnSend(&c.trpt, nullptr);
  // The user hears OnSend although "o" is still held, so a user that retries at once may be
  // refused again, as the next Send is.
  EXPECT_EQ(c.user.sends, 1);
  EXPECT_EQ(c.trpt.calls, 2);
  EXPECT_EQ(Send(c.conn, "world"), CM_ERROR_PARTIAL_DATA);
  EXPECT_EQ(c.trpt.calls, 2);
  // The script is used up, so the transport now takes whatever it is offered, here the last "o".
  c.lowSink()->OnSend(&c.trpt, nullptr);
  EXPECT_EQ(c.user.sends, 2);
  EXPECT_EQ(Send(c.conn, "world"), CM_OK);
  // "world" was offered three times and is on the wire once: a refusal keeps nothing of the
  // message.
  EXPECT_EQ(c.trpt.sent, "helloworld");
  // When the offer at OnSend failed, no OnSend is owed: the next message
  // offers the rest first.
  c.trpt.script.push_back({CM_ERROR_PARTIAL_DATA, 0});
  // The transport takes 0 bytes, so all of "ab" is held by the sender.
  EXPECT_EQ(Send(c.conn, "ab"), CM_OK);
  c.trpt.script.push_back({CM_ERROR_NETWORK_SOCKET_ERROR, 0});
  c.lowSink()->OnSend(&c.trpt, nullptr);
  // Takes "cd" and sends the held "ab" ahead of it, which keeps the byte order.
  EXPECT_EQ(Send(c.conn, "cd"), CM_OK);
  EXPECT_EQ(c.trpt.sent, "helloworldabcd");
  // Received bytes pass through unframed.
  Feed(c.lowSink(), c.trpt, "raw bytes");
  EXPECT_EQ(c.user.received, (std::vector<std::string>{"raw bytes"}));
  unsigned long kind = 0;
  EXPECT_EQ(c.conn->GetOption(CM_OPT_TRANSPORT_KIND, &kind), CM_OK);
  EXPECT_EQ(kind, 2u | CTYPE_SEND_NO_PARTIAL_DATA);
  // A broken transport is reported, not taken for success.
  c.trpt.script.push_back({CM_ERROR_NETWORK_SOCKET_ERROR, 0});
  EXPECT_EQ(Send(c.conn, "x"), CM_ERROR_NETWORK_SOCKET_ERROR);
}

TEST_F(CsPkgSenderTest, LengthFramingOnTheWire) {
  Connected<CLenPkgConn> c;
  ASSERT_NE(c.conn, nullptr);
  EXPECT_EQ(Send(c.conn, "0123456789"), CM_OK);
  EXPECT_EQ(c.trpt.sent, Prefix(10) + "0123456789");
  unsigned long kind = 0;
  EXPECT_EQ(c.conn->GetOption(CM_OPT_TRANSPORT_KIND, &kind), CM_OK);
  EXPECT_EQ(kind, 2u | CTYPE_PDU_LENGTH);
  // One message at a time; the rest leaves at OnSend.
  c.trpt.script.push_back({CM_ERROR_PARTIAL_DATA, 2});
  EXPECT_EQ(Send(c.conn, "ab"), CM_OK);
  EXPECT_EQ(Send(c.conn, "cd"), CM_ERROR_PARTIAL_DATA);
  c.lowSink()->OnSend(&c.trpt, nullptr);
  EXPECT_EQ(c.user.sends, 1);
  EXPECT_EQ(Send(c.conn, "cd"), CM_OK);
  EXPECT_EQ(c.trpt.sent, Prefix(10) + "0123456789" + Prefix(2) + "ab" + Prefix(2) + "cd");
  // Too long for any receiver: refused whole.
  CCmMessageBlock big(1048577);
  // Moves the write pointer without writing; the content does not matter, as the length alone, 1
  // MiB plus one byte, causes the refusal.
  big.AdvanceChainedWritePtr(1048577);
  EXPECT_EQ(c.conn->SendData(big), CM_ERROR_INVALID_ARG);
  // The caller's block keeps its full length: no prefix was added and nothing was taken.
  EXPECT_EQ(big.GetChainedLength(), 1048577u);
  // A hard error, unlike a partial send, must not leave the frame held, or the next message would
  // be refused or follow stale bytes.
  c.trpt.script.push_back({CM_ERROR_NETWORK_SOCKET_ERROR, 0});
  EXPECT_EQ(Send(c.conn, "x"), CM_ERROR_NETWORK_SOCKET_ERROR);
  EXPECT_EQ(Send(c.conn, "y"), CM_OK);  // nothing was left pending
}

TEST_F(CsPkgSenderTest, EverySplitDeliversEachMessageOnce) {
  // Three frames of 14, 5 and 304 bytes, 323 in all, so a cut can fall in a prefix, in the data or
  // exactly between messages.
  const Bytes stream = Prefix(10) + "0123456789" + Prefix(1) + "z" + Prefix(300) + Bytes(300, 'q');
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    // The first cut visits every position, the second moves in steps of 29. That makes 1974 pairs
    // instead of 52650 and still covers splits into three pieces.
    for (size_t cut2 = cut; cut2 <= stream.size(); cut2 += 29) {
      SCOPED_TRACE(testing::Message() << cut << "," << cut2);
      // A new connection for each pair, so that bytes held from one split cannot help the next.
      Connected<CLenPkgConn> c;
      Feed(c.lowSink(), c.trpt, stream.substr(0, cut));
      Feed(c.lowSink(), c.trpt, stream.substr(cut, cut2 - cut));
      Feed(c.lowSink(), c.trpt, stream.substr(cut2));
      ASSERT_EQ(c.user.received, (std::vector<std::string>{"0123456789", "z", Bytes(300, 'q')}));
    }
  }
  // The Part's split: 2 bytes, 9 more, the rest; delivered after the last.
  Connected<CLenPkgConn> c;
  // Of the 14 bytes the first piece is half the prefix, the second brings the other half and seven
  // data bytes, and the third brings the last three.
  const Bytes one = Prefix(10) + "abcdefghij";
  Feed(c.lowSink(), c.trpt, one.substr(0, 2));
  Feed(c.lowSink(), c.trpt, one.substr(2, 9));
  EXPECT_TRUE(c.user.received.empty());
  Feed(c.lowSink(), c.trpt, one.substr(11));
  EXPECT_EQ(c.user.received, (std::vector<std::string>{"abcdefghij"}));
}

TEST_F(CsPkgSenderTest, BadPrefixesEndTheConnection) {
  struct Case {
    const char* name;
    Bytes stream;
  };
  // The two largest values catch 32-bit sums that include the prefix: 0xFFFFFFFC + 4 wraps to 0
  // and 0xFFFFFFFF + 4 to 3, both of which would look like a short message. A zero length is
  // refused even though bytes follow it.
  const Case cases[] = {
      {"zero", Prefix(0) + "abc"},
      {"above the bound", Prefix(1048577)},
      {"0xFFFFFFFC", Prefix(0xFFFFFFFCu) + "abcd"},
      {"0xFFFFFFFF", Prefix(0xFFFFFFFFu)},
      {"after a good one", Prefix(2) + "ok" + Prefix(0)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Capture capture;
    Connected<CLenPkgConn> c;
    Feed(c.lowSink(), c.trpt, k.stream);
    EXPECT_EQ(c.user.disconnects, (std::vector<CmResult>{CS_REASON_INVALID_PDU}));
    EXPECT_EQ(c.trpt.disconnects.load(), 1);
    // Only the last case starts with a complete message, 4 + 2 = 6 bytes; it is delivered before
    // the bad prefix ends the connection.
    EXPECT_EQ(c.user.received.size(), k.stream.substr(0, 6) == Prefix(2) + "ok" ? 1u : 0u);
    EXPECT_TRUE(capture.contains("and the connection will be abort"));
    // The object can still be read after the disconnect because user holds a reference. No
    // received bytes stay buffered.
    EXPECT_EQ(static_cast<CLenPkgConn*>(c.conn)->GetHeldRecvLen(), 0u);
  }
}

TEST_F(CsPkgSenderTest, LossAndDisconnect) {
  {
    // A cut message: the user hears the transport's reason and gets no data.
    Connected<CLenPkgConn> c;
    Feed(c.lowSink(), c.trpt, Prefix(10).substr(0, 2));
    c.lowSink()->OnDisconnect(CM_ERROR_NETWORK_SOCKET_ERROR, &c.trpt);
    EXPECT_EQ(c.user.disconnects, (std::vector<CmResult>{CM_ERROR_NETWORK_SOCKET_ERROR}));
    EXPECT_TRUE(c.user.received.empty());
    // The connection also disconnects the transport when the loss was reported from below, and
    // does it once.
    EXPECT_EQ(c.trpt.disconnects.load(), 1);
    // Told once.
    static_cast<ICmTransportSink*>(static_cast<CLenPkgConn*>(c.conn))->OnDisconnect(CM_ERROR_NETWORK_SOCKET_ERROR, &c.trpt);
    EXPECT_EQ(c.user.disconnects.size(), 1u);
    EXPECT_EQ(Send(c.conn, "x"), CM_ERROR_NOT_AVAILABLE);
  }
  {
    // After the user's Disconnect nothing more reaches the user.
    Connected<CLenPkgConn> c;
    EXPECT_EQ(c.conn->Disconnect(0), CM_OK);
    // Taken from the connection itself, so the late calls below do not depend on which sink the
    // transport still has after Disconnect.
    ICmTransportSink* lowSink = static_cast<CLenPkgConn*>(c.conn);
    Feed(lowSink, c.trpt, Prefix(1) + "a");
    lowSink->OnDisconnect(CM_ERROR_NETWORK_SOCKET_ERROR, &c.trpt);
    EXPECT_TRUE(c.user.disconnects.empty());
    EXPECT_TRUE(c.user.received.empty());
  }
  {
    // Without a transport: answers, no calls through null.
    CLenPkgConn bare;
    CPkgSender sender;
    EXPECT_EQ(bare.Disconnect(0), CM_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(sender.Disconnect(0), CM_ERROR_NOT_AVAILABLE);
    // Neither a transport nor a user is set, so there is nobody to tell and the call has to come
    // back quietly.
    bare.OnDisconnect(CM_ERROR_NETWORK_SOCKET_ERROR, nullptr);
    sender.OnDisconnect(CM_ERROR_NETWORK_SOCKET_ERROR, nullptr);
    unsigned long kind = 0;
    EXPECT_EQ(bare.GetOption(CM_OPT_TRANSPORT_KIND, &kind), CM_ERROR_NOT_AVAILABLE);
    EXPECT_EQ(bare.GetCurrStatus(), STATUS_IDLE);
  }
}

TEST_F(CsPkgSenderTest, ConnectorAdapter) {
  FakeConnector low;
  UserSink user;
  auto* adapter = new CConnConnectorT<CLenPkgConn>(&low, 0);
  adapter->AddReference();
  // The adapter holds one reference on the connector it wraps and gives it back when it is
  // destroyed, as the last check shows.
  EXPECT_EQ(low.refs, 1);
  EXPECT_EQ(adapter->IsConnector(), 1);
  // Cancel before any connect only forwards.
  adapter->CancelConnect(7);
  EXPECT_EQ(low.cancels, (std::vector<CmResult>{7}));
  adapter->AsycConnect(&user, CCmInetAddr());
  CLenPkgConn* first = adapter->GetConn();
  // Without this the second AsycConnect would destroy the first connection and the checks on it
  // would read freed memory.
  first->AddReference();  // someone else holds the first
  adapter->AsycConnect(&user, CCmInetAddr());
  CLenPkgConn* second = adapter->GetConn();
  EXPECT_NE(first, second);
  // Only the test's reference is left: each AsycConnect makes a new connection and drops the one
  // before.
  EXPECT_EQ(first->GetReference(), 1u);
  EXPECT_EQ(second->GetReference(), 1u);
  first->ReleaseReference();
  // A failed connect reaches the user with the reason and no transport.
  low.sink->OnConnectIndication(CM_ERROR_TIMEOUT, nullptr, &low);
  EXPECT_EQ(user.indications, (std::vector<CmResult>{CM_ERROR_TIMEOUT}));
  EXPECT_TRUE(user.conns.empty());
  EXPECT_EQ(user.lastId, adapter);
  adapter->CancelConnect(0);
  // Cancelling after a connect drops the adapter's connection too, not just the attempt below.
  EXPECT_EQ(adapter->GetConn(), nullptr);
  adapter->ReleaseReference();
  EXPECT_EQ(low.refs, 0);
}

TEST_F(CsPkgSenderTest, AcceptorAdapter) {
  FakeAcceptor low;
  UserSink user;
  auto* sink = new CConnAcceptorSinkT<CLenPkgConn>();
  auto* acceptor = new CConnAcceptorT<CLenPkgConn>(&low, sink, 1);
  acceptor->AddReference();
  EXPECT_EQ(acceptor->IsConnector(), 0);
  EXPECT_EQ(acceptor->StartListen(&user, CCmInetAddr()), CM_OK);
  EXPECT_EQ(acceptor->StartListen(&user, CCmInetAddr()), CM_OK);
  // The second StartListen must not add another reference, or the acceptor would outlive
  // StopListen and never release low.
  EXPECT_EQ(acceptor->GetReference(), 2u);  // the user's and the sink's, once
  // The inner listener reports to the adapter's sink, which puts a framed connection around each
  // transport before the user sees it.
  ASSERT_EQ(low.sink, sink);

  cmtest::ScriptedTransport a;
  low.sink->OnConnectIndication(CM_OK, &a, &low);
  ASSERT_EQ(user.conns.size(), 1u);
  EXPECT_EQ(user.lastId, acceptor);
  // The one reference on a belongs to the framed connection; the user holds the connection, not
  // the transport.
  EXPECT_EQ(a.refs, 1u);
  Feed(a.sink, a, Prefix(3) + "abc");
  EXPECT_EQ(user.received, (std::vector<std::string>{"abc"}));
  low.sink->OnConnectIndication(CM_ERROR_NETWORK_SOCKET_ERROR, nullptr, &low);
  EXPECT_EQ(user.indications.back(), CM_ERROR_NETWORK_SOCKET_ERROR);
  EXPECT_EQ(user.conns.size(), 1u);

  // The inner listener's answer is passed on; afterwards the user hears
  // nothing more.
  auto* lowSink = static_cast<CConnAcceptorSinkT<CLenPkgConn>*>(low.sink);
  // Keeps the sink alive past StopListen, so that an indication arriving late can still be played.
  lowSink->AddReference();
  EXPECT_EQ(acceptor->StopListen(0), CS_REASON_ALREADY_DISCONNECTED);
  EXPECT_EQ(acceptor->GetReference(), 2u);  // the user's and the accepted connection's
  cmtest::ScriptedTransport b;
  const size_t before = user.indications.size();
  lowSink->OnConnectIndication(CM_OK, &b, &low);
  EXPECT_EQ(user.indications.size(), before);
  // A transport that arrives after the stop has no user to go to, so it is disconnected and not
  // left open.
  EXPECT_EQ(b.disconnects.load(), 1);
  lowSink->ReleaseReference();
  acceptor->ReleaseReference();
  // Released by hand, because the counts below are read before user is destroyed. Releasing the
  // accepted connection also drops its reference on the acceptor, and with that the one on low.
  for (ICmTransport* t : user.conns) t->ReleaseReference();
  // Keeps the destructor of user from releasing the same connections again.
  user.conns.clear();
  EXPECT_EQ(low.refs, 0);
  EXPECT_EQ(a.refs, 0u);
}

}  // namespace pkg_sender_test
}  // namespace
