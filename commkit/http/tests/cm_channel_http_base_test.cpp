/*
 * Exercises the HTTP channel base between two fakes: a scripted transport below it and a recording
 * sink above. Outgoing text goes through Send to the transport, and what the transport does not
 * take stays pending until the test calls OnSend. Incoming text goes through Receive to a parser
 * with a preset answer, which decides whether the sink gets data, a disconnect or nothing. Script
 * steps pair a result with a number of bytes taken and are used up in order, so the order of calls
 * in a test decides which step applies.
 */
#include "commkit/http/cm_channel_http_base.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "commkit/transport/cm_transport_parameter.h"
#include "commkit/transport/tests/scripted_transport.h"
#include "hostlibs/dvologger/testing/capture.h"

namespace {

using cmtest::ScriptedTransport;

// Keeps the channel pointer from the latest callback so that tests can check the user is handed
// the outer channel and not the transport underneath. There is no lock, since the tests trigger
// the callbacks by direct calls.
struct RecordingSink : ICmChannelSink {
  void OnReceive(CCmMessageBlock& data, ICmTransport* channel, CCmTransportParameter*) override {
    received.push_back(data.FlattenChained());
    lastChannel = channel;
  }
  void OnSend(ICmTransport* channel, CCmTransportParameter*) override {
    ++sends;
    lastChannel = channel;
  }
  void OnDisconnect(CmResult reason, ICmTransport* channel) override {
    disconnects.push_back(reason);
    lastChannel = channel;
  }
  void OnConnect(CmResult, ICmChannel*) override {}

  std::vector<std::string> received;
  std::vector<CmResult> disconnects;
  int sends = 0;
  ICmTransport* lastChannel = nullptr;
};

// A base with a scripted parser: it reads parseTake bytes and answers
// parseResult.
class TestChannel : public CCmChannelHttpBase {
 public:
  explicit TestChannel(ICmTransport* outer) : CCmChannelHttpBase(outer) {}
  // Stands in for a real connection set-up. The channel holds one reference on the transport
  // afterwards, and the transport and the sink must both outlive the binding.
  void Bind(ICmTransport* transport, ICmTransportSink* sink) {
    SetTransport_i(transport);
    transport->OpenWithSink(this);
    m_pSink = sink;
  }
  // The block borrows a local string that dies on return, so bytes the channel keeps for later
  // must be its own copy. What remains in the block is saved in lastLeft, because the return code
  // alone does not tell a queued send from a refused one.
  CmResult Send(const std::string& text) {
    std::string copy = text;
    CCmMessageBlock mb(static_cast<uint32_t>(copy.size()), copy.data(), CCmMessageBlock::DONT_DELETE,
                       static_cast<uint32_t>(copy.size()));
    const CmResult rv = SendData_i(mb);
    lastLeft = mb.GetChainedLength();
    return rv;
  }
  void Receive(const std::string& text) {
    std::string copy = text;
    CCmMessageBlock mb(static_cast<uint32_t>(copy.size()), copy.data(), CCmMessageBlock::DONT_DELETE,
                       static_cast<uint32_t>(copy.size()));
    OnReceive(mb, m_pTransport, nullptr);
  }
  using CCmChannelHttpBase::GetOption_i;
  using CCmChannelHttpBase::GetPendingLength_i;
  using CCmChannelHttpBase::SetContentLength_i;
  using CCmChannelHttpBase::SetOption_i;
  bool HasTransport() const { return m_pTransport != nullptr; }

  CmResult parseResult = CM_OK;
  uint32_t parseTake = 0;
  uint32_t lastLeft = 0;  // what the caller's chain still held after Send

 protected:
  // The clamp keeps a large parseTake from running past the data. Taking 5 of "HEAD+tail" leaves
  // "tail" for the base to deliver.
  CmResult ParserHttpProtocol_t(CCmMessageBlock& data) override {
    data.AdvanceChainedReadPtr(std::min(parseTake, data.GetChainedLength()));
    return parseResult;
  }
};

class ChannelHttpBaseTest : public ::testing::Test {
 protected:
  void SetUp() override { channel.Bind(&transport, &sink); }
  void TearDown() override {}

  ScriptedTransport transport;
  RecordingSink sink;
  int outerTag = 0;
  // The address of an int posing as a transport: good for comparing pointers, but calling through
  // it would be undefined behaviour.
  ICmTransport* outer = reinterpret_cast<ICmTransport*>(&outerTag);
  // Declared last because its initializer reads outer, and because members are destroyed in
  // reverse: the channel goes first, while the transport it releases still exists.
  TestChannel channel{outer};
};

TEST_F(ChannelHttpBaseTest, PartlyTakenChainIsQueuedOnceAndSentBeforeOnSend) {
  // The first step takes "abc" and leaves five bytes pending. The second step is spent on that
  // rest when "XYZ" is sent: "de" goes out, "fgh" stays, and "XYZ" queues behind it.
  transport.script = {{CM_ERROR_PARTIAL_DATA, 3}, {CM_ERROR_PARTIAL_DATA, 2}};
  // The rest is queued: the transport's partial-send code, and the caller's
  // chain consumed so that it is never resent.
  EXPECT_EQ(channel.Send("abcdefgh"), CM_ERROR_PARTIAL_DATA);
  EXPECT_EQ(channel.lastLeft, 0u);
  EXPECT_EQ(transport.sent, "abc");
  EXPECT_EQ(channel.GetPendingLength_i(), 5u);
  // A second send meanwhile goes behind the rest, in order.
  EXPECT_EQ(channel.Send("XYZ"), CM_ERROR_PARTIAL_DATA);
  EXPECT_EQ(channel.lastLeft, 0u);
  EXPECT_EQ(transport.sent, "abcde");
  EXPECT_EQ(sink.sends, 0);
  channel.OnSend(&transport, nullptr);  // the script is empty: takes all
  EXPECT_EQ(transport.sent, "abcdefghXYZ");
  EXPECT_EQ(channel.GetPendingLength_i(), 0u);
  // One OnSend reaches the user for the whole flush, although two sends were waiting.
  EXPECT_EQ(sink.sends, 1);
  EXPECT_EQ(sink.lastChannel, outer);
}

TEST_F(ChannelHttpBaseTest, OnSendWaitsWhileThePendingRestIsNotTaken) {
  // The send gets nothing through, and the first OnSend moves just "a", so the user is not told
  // yet. The second OnSend finds the script empty, sends "bc" and passes the event on.
  transport.script = {{CM_ERROR_PARTIAL_DATA, 0}, {CM_ERROR_PARTIAL_DATA, 1}};
  EXPECT_EQ(channel.Send("abc"), CM_ERROR_PARTIAL_DATA);
  channel.OnSend(&transport, nullptr);
  EXPECT_EQ(sink.sends, 0);
  EXPECT_EQ(transport.sent, "a");
  channel.OnSend(&transport, nullptr);
  EXPECT_EQ(sink.sends, 1);
  EXPECT_EQ(transport.sent, "abc");
}

// The check looks at what is already pending, not at the sum with the new data, so the queue can
// pass the bound by one send: at exactly the bound "q" is still accepted, and at bound + 1 "r" is
// refused.
TEST_F(ChannelHttpBaseTest, PendingBoundRefusesWholeOnlyAboveTheLimit) {
  const uint32_t bound = CCmChannelHttpBase::kDefaultMaxPendingSend;
  // Exactly the bound pending: the next send is still queued.
  transport.script = {{CM_ERROR_PARTIAL_DATA, 0}, {CM_ERROR_PARTIAL_DATA, 0}};
  EXPECT_EQ(channel.Send(std::string(bound, 'p')), CM_ERROR_PARTIAL_DATA);
  EXPECT_EQ(channel.GetPendingLength_i(), bound);
  EXPECT_EQ(channel.Send("q"), CM_ERROR_PARTIAL_DATA);
  EXPECT_EQ(channel.lastLeft, 0u);
  EXPECT_EQ(channel.GetPendingLength_i(), bound + 1);
  // Above it: refused whole (the caller keeps its chain), nothing queued,
  // the transport not asked.
  const int calls = transport.calls;
  EXPECT_EQ(channel.Send("r"), CM_ERROR_PARTIAL_DATA);
  EXPECT_EQ(channel.lastLeft, 1u);
  EXPECT_EQ(channel.GetPendingLength_i(), bound + 1);
  EXPECT_EQ(transport.calls, calls);
  channel.OnSend(&transport, nullptr);
  EXPECT_EQ(transport.sent.size(), bound + 1u);
  EXPECT_EQ(transport.sent.back(), 'q');
  EXPECT_EQ(sink.sends, 1);
}

TEST_F(ChannelHttpBaseTest, PendingBoundIsAnOption) {
  // With a bound of 4 the five bytes are still queued whole, since nothing was pending before
  // them. The next byte then meets 5 pending, is refused and stays with the caller.
  uint32_t bound = 4;
  ASSERT_EQ(channel.SetOption_i(CM_OPT_TRANSPORT_MAX_PENDING_SEND, &bound), CM_OK);
  transport.script = {{CM_ERROR_PARTIAL_DATA, 0}};
  EXPECT_EQ(channel.Send("12345"), CM_ERROR_PARTIAL_DATA);
  EXPECT_EQ(channel.Send("6"), CM_ERROR_PARTIAL_DATA);
  EXPECT_EQ(channel.lastLeft, 1u);
  uint32_t got = 0;
  EXPECT_EQ(channel.GetOption_i(CM_OPT_TRANSPORT_MAX_PENDING_SEND, &got), CM_OK);
  EXPECT_EQ(got, 4u);
}

// Unlike a partial send, a real failure queues nothing, so no later OnSend would retry these
// bytes.
TEST_F(ChannelHttpBaseTest, TransportFailureIsReturnedAndNothingKept) {
  transport.script = {{CM_ERROR_NOT_INITIALIZED, 0}};
  EXPECT_EQ(channel.Send("abc"), CM_ERROR_NOT_INITIALIZED);
  EXPECT_EQ(channel.GetPendingLength_i(), 0u);
}

// One parser answer for the nine bytes "HEAD+tail": its result, how many bytes it takes, and what
// the sink should then have seen.
struct ParseCase {
  CmResult result;
  uint32_t take;
  size_t disconnects;
  const char* delivered;  // null: nothing
};
// Test names show the case, not the bytes of its pointer (which change per run).
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << "result " << c.result << " take " << c.take << " disconnects " << c.disconnects << " delivered "
      << (c.delivered ? c.delivered : "nothing");
}

class ChannelHttpBaseParseTest : public ChannelHttpBaseTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(ChannelHttpBaseParseTest, ParserResultDecidesTheCallbacks) {
  const ParseCase& c = GetParam();
  channel.parseResult = c.result;
  channel.parseTake = c.take;
  channel.Receive("HEAD+tail");
  EXPECT_EQ(sink.disconnects.size(), c.disconnects);
  if (c.disconnects) {
    EXPECT_EQ(sink.disconnects[0], c.result);
    EXPECT_EQ(sink.lastChannel, outer);
    EXPECT_EQ(transport.disconnects.load(), 1);
    EXPECT_FALSE(channel.HasTransport());
    // Zero shows that the base gave back the reference it took in Bind as well as disconnecting
    // the transport.
    EXPECT_EQ(transport.refs, 0u);
    // The sink is cleared: nothing more reaches the user.
    channel.OnSend(&transport, nullptr);
    EXPECT_EQ(sink.sends, 0);
    EXPECT_EQ(channel.Send("late"), CM_ERROR_NOT_INITIALIZED);
  } else {
    EXPECT_EQ(transport.disconnects.load(), 0);
  }
  if (c.delivered) {
    ASSERT_EQ(sink.received.size(), 1u);
    EXPECT_EQ(sink.received[0], c.delivered);
  } else {
    EXPECT_TRUE(sink.received.empty());
  }
}

// Partial data waits silently. Success delivers what the parser left, and with all nine bytes
// taken there is no empty delivery. An error gives one disconnect carrying the parser's own code,
// whether or not the bytes were consumed.
INSTANTIATE_TEST_SUITE_P(Results, ChannelHttpBaseParseTest,
                         ::testing::Values(ParseCase{CM_ERROR_PARTIAL_DATA, 0, 0, nullptr},
                                           ParseCase{CM_OK, 9, 0, nullptr},
                                           ParseCase{CM_OK, 5, 0, "tail"},
                                           ParseCase{CM_ERROR_FAILURE, 0, 1, nullptr},
                                           ParseCase{20008, 9, 1, nullptr}));

TEST_F(ChannelHttpBaseTest, TransportDisconnectReachesTheSinkOnce) {
  // Must exist before the call below, whose trace it is meant to catch.
  dvologger::testing::Capture capture;
  channel.OnDisconnect(20001, &transport);
  ASSERT_EQ(sink.disconnects.size(), 1u);
  EXPECT_EQ(sink.disconnects[0], 20001);
  EXPECT_EQ(sink.lastChannel, outer);
  EXPECT_TRUE(capture.contains("CCmChannelHttpBase::OnDisconnect aReason = 20001"));
  channel.OnDisconnect(20001, &transport);
  EXPECT_EQ(sink.disconnects.size(), 1u);
}

TEST_F(ChannelHttpBaseTest, OptionsOfTheBaseAndOfTheTransport) {
  unsigned long kind = 0;
  EXPECT_EQ(channel.GetOption_i(CM_OPT_TRANSPORT_KIND, &kind), CM_OK);
  EXPECT_EQ(kind, 48u);  // not asked of the transport, which says 2
  int one = 1, got = 0;
  EXPECT_EQ(channel.SetOption_i(CM_OPT_CHANNEL_HTTP_REQUEST_PER_SEND, &one), CM_OK);
  EXPECT_EQ(channel.GetOption_i(CM_OPT_CHANNEL_HTTP_REQUEST_PER_SEND, &got), CM_OK);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(channel.GetOption_i(CM_OPT_TRANSPORT_PEER_ADDR, &got), CM_ERROR_INVALID_ARG);  // the transport's answer
  // Never bound, so options meant for the transport fail with the null-pointer code. The kind is
  // answered by the base itself, which is why its null output argument is reported as an invalid
  // argument instead.
  TestChannel unbound(outer);
  EXPECT_EQ(unbound.GetOption_i(CM_OPT_TRANSPORT_PEER_ADDR, &got), CM_ERROR_NULL_POINTER);
  EXPECT_EQ(unbound.SetOption_i(CM_OPT_TRANSPORT_PEER_ADDR, &got), CM_ERROR_NULL_POINTER);
  EXPECT_EQ(unbound.GetOption_i(CM_OPT_TRANSPORT_KIND, nullptr), CM_ERROR_INVALID_ARG);
}

TEST_F(ChannelHttpBaseTest, ContentLengthUnlessOption311) {
  CCmHttpRequestHead head;
  std::string body = "hello";
  CCmMessageBlock mb(5, body.data(), CCmMessageBlock::DONT_DELETE, 5);
  EXPECT_EQ(channel.SetContentLength_i(head, &mb), CM_OK);
  CCmString value;
  ASSERT_EQ(head.GetHeader(CCmHttpAtomList::Content_Length, value), 1);
  EXPECT_EQ(value, "5");
  // A null body still writes the header, replacing "5" with "0" instead of leaving it out.
  EXPECT_EQ(channel.SetContentLength_i(head, nullptr), CM_OK);
  ASSERT_EQ(head.GetHeader(CCmHttpAtomList::Content_Length, value), 1);
  EXPECT_EQ(value, "0");
  int on = 1;
  ASSERT_EQ(channel.SetOption_i(CM_OPT_CHANNEL_HTTP_NO_CONTENT_LENGTH, &on), CM_OK);
  // The five-byte body would give "5"; the "0" left from the previous call shows that the option
  // keeps the header untouched.
  EXPECT_EQ(channel.SetContentLength_i(head, &mb), CM_OK);
  ASSERT_EQ(head.GetHeader(CCmHttpAtomList::Content_Length, value), 1);
  EXPECT_EQ(value, "0");
}

TEST_F(ChannelHttpBaseTest, DestructionFreesThePendingChainAndReleasesTheTransport) {
  ScriptedTransport other;
  {
    TestChannel scoped(outer);
    scoped.Bind(&other, &sink);
    // One of three bytes is taken, so "bc" is still pending when the channel leaves its scope. The
    // transport is declared outside that scope so its reference count can be read afterwards.
    other.script = {{CM_ERROR_PARTIAL_DATA, 1}};
    EXPECT_EQ(scoped.Send("abc"), CM_ERROR_PARTIAL_DATA);
    EXPECT_EQ(other.refs, 1u);
  }
  EXPECT_EQ(other.refs, 0u);  // ASan watches the chain
}

}  // namespace
