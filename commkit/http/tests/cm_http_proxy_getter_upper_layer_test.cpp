// The host-supplied proxy source against a manager of the test's own: lists
// per host and for "ANY", the fallbacks other hosts add, the callback and
// the wait for the host's answer (SetProxy or Close from another thread, or
// from inside the callback), and the bounded wait.
#include "commkit/http/cm_http_proxy_getter_upper_layer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "commkit/core/tests/test_support.h"
#include "commkit/http/cm_http_proxy_manager.h"
#include "hostlibs/dvologger/testing/capture.h"
#include "testkit/wait/wait.h"

namespace {
namespace http_proxy_getter_upper_layer_test {

using Getter = CCmHttpProxyInfoGetterByUpperLayer;
using List = std::vector<std::pair<CCmString, CCmHttpProxyInfo::PROXY_TYPE>>;

// The callback has no user argument: the fixture in use is reached here.
struct Host {
  // Atomic because the waiting tests run the query on a second thread and read the count from the
  // test's own thread.
  std::atomic<int> calls{0};
  std::string lastName;
  Getter* source = nullptr;
  std::string answerInside;  // non-empty: SetProxy from inside the callback
};
// Valid only between SetUp and TearDown. Require uses it without a check, so no query may still be
// running when the fixture is torn down.
Host* g_host = nullptr;

void Require(char* name) {
  // Stored before the count is raised, so a thread that has read the new count can also read the
  // name without a lock.
  g_host->lastName = name;
  ++g_host->calls;
  if (!g_host->answerInside.empty()) g_host->source->SetProxy(name, g_host->answerInside);
}

class UpperLayerSource : public ::testing::Test {
 protected:
  void SetUp() override {
    manager = CCmHttpProxyManager::MakeForTesting({});
    source = std::make_unique<Getter>(manager.get());
    host.source = source.get();
    g_host = &host;
    // The limit is static and thus shared by every source in the process. It is kept here and put
    // back in TearDown, or a test that sets -1 would leave later ones waiting without end.
    saved = Getter::GetAnswerWaitLimitMs();
  }
  void TearDown() override {
    Getter::SetAnswerWaitLimitMs(saved);
    g_host = nullptr;
  }
  // Returns a copy of what the source stored, not of what the manager was given; Cached shows the
  // latter. A missing key is reported as a failure, and the test goes on with an empty list.
  List Stored(const CCmString& key) {
    Getter::HostEntry entry;
    EXPECT_TRUE(source->GetProxyList(key, entry)) << key;
    return entry.m_List;
  }
  // The result of the lookup is not checked, so a host unknown to the manager shows as an empty
  // list. The names come without their ports.
  std::vector<CCmString> Cached(const CCmString& host) {
    std::vector<CCmString> names;
    uint32_t cursor = 0;
    manager->GetCacheEntry(host, names, cursor);
    return names;
  }
  // Gives back the reference of a candidate, if there is one, and keeps only the answer. What was
  // filed has to be read through Cached.
  ICmHttpProxyInfoGetter::NextReturn Ask(const CCmString& host) {
    CCmHttpProxyInfo* pi = nullptr;
    const auto answer = source->GetNextProxyInfo(host, 80, pi);
    if (pi) pi->ReleaseReference();
    return answer;
  }

  dvologger::testing::Capture capture;
  std::unique_ptr<CCmHttpProxyManager, CCmHttpProxyManager::Deleter> manager;
  // Declared after the manager and so destroyed before it, because the source was built with a
  // plain pointer to that manager.
  std::unique_ptr<Getter> source;
  Host host;
  int64_t saved = 0;
};

// DIRECT is added at the end only if the list does not name it already: "DIRECT; PROXY p1:8080"
// keeps its order. Text without a usable entry leaves DIRECT alone. All rows use one host, so each
// SetProxy must also replace the list before it.
TEST_F(UpperLayerSource, ListsAreStoredWithDirectLast) {
  const auto kHttp = CCmHttpProxyInfo::PROXY_HTTP;
  const auto kDirect = CCmHttpProxyInfo::PROXY_DIRECT;
  struct Case {
    const char* list;
    List stored;
  } cases[] = {
      {"PROXY p1:8080", {{"p1:8080", kHttp}, {"DIRECT", kDirect}}},
      {"PROXY p1:8080; DIRECT", {{"p1:8080", kHttp}, {"DIRECT", kDirect}}},
      {"DIRECT; PROXY p1:8080", {{"DIRECT", kDirect}, {"p1:8080", kHttp}}},
      {"SOCKS s:1080", {{"s:1080", CCmHttpProxyInfo::PROXY_SOCKS4}, {"DIRECT", kDirect}}},
      {"", {{"DIRECT", kDirect}}},
      {"garbage;;; PROXYX y", {{"DIRECT", kDirect}}},
  };
  for (const Case& c : cases) {
    source->SetProxy("h.example", c.list);
    EXPECT_EQ(Stored("h.example"), c.stored) << c.list;
  }
}

TEST_F(UpperLayerSource, AnyServesEveryHostWhileItIsTheOnlyEntry) {
  // An empty host name files the list under the key "ANY".
  source->SetProxy("", "PROXY any:3128");
  EXPECT_EQ(Stored("ANY").size(), 2u);
  EXPECT_EQ(Ask("one.example"), ICmHttpProxyInfoGetter::NEXT_NONE);  // no callback registered
  // The candidates reach the manager although the answer was NEXT_NONE, so that answer alone does
  // not mean nothing was filed.
  EXPECT_EQ(Cached("one.example"), (std::vector<CCmString>{"any", "DIRECT"}));
  // The cursor of "ANY" is now at its end: another host gets nothing from it.
  EXPECT_EQ(Ask("two.example"), ICmHttpProxyInfoGetter::NEXT_NONE);
  EXPECT_TRUE(Cached("two.example").empty());
  // A second list: "ANY" no longer serves hosts without their own.
  source->Reset("ANY", 0);
  // The list is set afresh after the reset, so the empty result for three.example comes from the
  // second entry and not from a cursor left at the end.
  source->SetProxy("", "PROXY any:3128");
  source->SetProxy("mine.example", "PROXY mine:1");
  EXPECT_EQ(Ask("three.example"), ICmHttpProxyInfoGetter::NEXT_NONE);
  EXPECT_TRUE(Cached("three.example").empty());
}

// The cursor of an entry remembers what has been filed. The list has three candidates, p1, p2 and
// the added DIRECT; without the cursor the second query would file them again and the log would
// show six lines.
TEST_F(UpperLayerSource, ListIsFiledOnceUntilReset) {
  source->SetProxy("h.example", "PROXY p1:1; PROXY p2:2");
  Ask("h.example");
  Ask("h.example");
  std::size_t filed = 0;
  for (const auto& line : capture.texts()) filed += line.find("CreateProxyInfo szHost = h.example") != std::string::npos;
  EXPECT_EQ(filed, 3u);
  EXPECT_EQ(Cached("h.example"), (std::vector<CCmString>{"p1", "p2", "DIRECT"}));
  // Reset with the host's own key only empties its entry; "ANY" removes all.
  source->Reset("h.example", 80);
  Getter::HostEntry entry;
  ASSERT_TRUE(source->GetProxyList("h.example", entry));
  EXPECT_TRUE(entry.m_List.empty());
  EXPECT_EQ(entry.m_nCursor, 0u);
  source->Reset("ANY", 0);
  EXPECT_FALSE(source->GetProxyList("h.example", entry));
  source->SetProxy("h.example", "PROXY p1:1");
  // Starting the source also drops the stored lists.
  EXPECT_EQ(source->StartUp("whatever"), 0);
  EXPECT_FALSE(source->GetProxyList("h.example", entry));
}

TEST_F(UpperLayerSource, WaitingCandidatesOfEarlierHostsBecomeFallbacks) {
  source->SetProxy("a.example", "PROXY a:1");
  source->SetProxy("b.example", "PROXY b:2; PROXY a:1");
  EXPECT_TRUE(capture.contains("SetProxy proxy a:1, type 1 already be avaliable"));
  source->SetProxy("c.example", "PROXY c:3");
  EXPECT_EQ(Stored("c.example"), (List{{"c:3", CCmHttpProxyInfo::PROXY_HTTP},
                                       {"DIRECT", CCmHttpProxyInfo::PROXY_DIRECT},
                                       {"a:1", CCmHttpProxyInfo::PROXY_HTTP},
                                       {"b:2", CCmHttpProxyInfo::PROXY_HTTP}}));
  // Once a host's list is filed its candidates are no longer waiting.
  Ask("a.example");
  source->SetProxy("d.example", "PROXY d:4");
  // a:1 still stands in the lists of b and c, yet it is not handed on once a.example has been
  // filed; otherwise there would be five.
  EXPECT_EQ(Stored("d.example").size(), 4u);  // d, DIRECT, b (from b), c (from c)
}

// ":8080" has an empty host, which the manager does not enter. The cursor stays at 0 in front of
// it, so p2:2 behind it is not reached either.
TEST_F(UpperLayerSource, RejectedCandidateStopsTheFilingAtIt) {
  source->SetProxy("h.example", "PROXY :8080; PROXY p2:2");
  Ask("h.example");
  Getter::HostEntry entry;
  ASSERT_TRUE(source->GetProxyList("h.example", entry));
  EXPECT_EQ(entry.m_nCursor, 0u);
  EXPECT_TRUE(Cached("h.example").empty());
}

TEST_F(UpperLayerSource, HostAnswersFromAnotherThreadWhileTheQueryWaits) {
  Getter::SetAnswerWaitLimitMs(-1);  // a lost wake-up would hang, not pass
  source->RegisterProxyRequire(&Require);
  EXPECT_EQ(source->GetPending(), 0);
  std::atomic<int> answer{-1};
  std::thread asker([&] { answer = Ask("w.example"); });
  // SetProxy must come only after the query is pending. Otherwise the list could already be there
  // when the query starts, and the wake-up would not be tested.
  ASSERT_TRUE(testkit::wait_until([&] { return source->GetPending() == 1; }));
  EXPECT_EQ(host.calls.load(), 1);
  EXPECT_EQ(host.lastName, "w.example");
  source->SetProxy("w.example", "PROXY w:8");
  asker.join();
  EXPECT_EQ(answer.load(), ICmHttpProxyInfoGetter::NEXT_OK);
  EXPECT_EQ(source->GetPending(), 0);
  EXPECT_EQ(Cached("w.example"), (std::vector<CCmString>{"w", "DIRECT"}));
  // Still one call: after waking, the query uses the stored list instead of asking the host again.
  EXPECT_EQ(host.calls.load(), 1);
}

TEST_F(UpperLayerSource, CloseFromAnotherThreadEndsTheWait) {
  Getter::SetAnswerWaitLimitMs(-1);
  source->RegisterProxyRequire(&Require);
  std::atomic<int> answer{-1};
  std::thread asker([&] { answer = Ask("w.example"); });
  ASSERT_TRUE(testkit::wait_until([&] { return source->GetPending() == 1; }));
  source->Close();
  asker.join();
  // A closed wait also answers NEXT_OK, so callers cannot take that answer as proof of a
  // candidate; the empty cache below shows that nothing was filed.
  EXPECT_EQ(answer.load(), ICmHttpProxyInfoGetter::NEXT_OK);
  EXPECT_TRUE(capture.contains("CCmHttpProxyInfoGetterByUpperLayer::GetNextProxyInfo close and end"));
  EXPECT_TRUE(Cached("w.example").empty());
}

// The answer arrives before the callback has returned, so there is no waiting query to wake yet.
// With the limit at -1, a source that missed this and waited anyway would hang the test.
TEST_F(UpperLayerSource, AnswerGivenInsideTheCallbackIsNotLost) {
  Getter::SetAnswerWaitLimitMs(-1);
  host.answerInside = "PROXY inside:9";
  source->RegisterProxyRequire(&Require);
  EXPECT_EQ(Ask("i.example"), ICmHttpProxyInfoGetter::NEXT_OK);
  EXPECT_EQ(Cached("i.example"), (std::vector<CCmString>{"inside", "DIRECT"}));
  EXPECT_EQ(host.calls.load(), 1);
}

// A Close without a waiting query is remembered, and a repeated one does no harm. The next query
// still calls the host once, but then ends without waiting, even though no answer was given and
// the limit is off.
TEST_F(UpperLayerSource, CloseWhileNobodyWaitsEndsTheNextQueryAtOnce) {
  Getter::SetAnswerWaitLimitMs(-1);
  source->RegisterProxyRequire(&Require);
  source->Close();
  source->Close();
  EXPECT_TRUE(capture.contains("CCmHttpProxyInfoGetterByUpperLayer::Close() event has not in waiting status"));
  EXPECT_EQ(Ask("c.example"), ICmHttpProxyInfoGetter::NEXT_OK);
  EXPECT_EQ(host.calls.load(), 1);
}

TEST_F(UpperLayerSource, UnregisteredSourceNeverAsksNorWaits) {
  source->RegisterProxyRequire(&Require);
  source->SetProxy("u.example", "PROXY u:1");
  // Unregistering removes the stored lists as well as the callback, so the query below finds
  // neither a list nor anyone to ask.
  source->UnRegisterProxyRequire();
  Getter::HostEntry entry;
  EXPECT_FALSE(source->GetProxyList("u.example", entry));
  EXPECT_EQ(Ask("u.example"), ICmHttpProxyInfoGetter::NEXT_NONE);
  EXPECT_EQ(host.calls.load(), 0);
}

// A host that never answers: the query ends at the limit as a Close would,
// and a late answer is still there for the next query.
TEST_F(UpperLayerSource, WaitForASilentHostIsBounded) {
  Getter::SetAnswerWaitLimitMs(20);
  source->RegisterProxyRequire(&Require);
  EXPECT_EQ(Ask("s.example"), ICmHttpProxyInfoGetter::NEXT_OK);
  // A wait that runs out must take itself off the pending count, just as an answered one does.
  EXPECT_EQ(source->GetPending(), 0);
  EXPECT_TRUE(capture.contains("GetNextProxyInfo, no answer within 20 ms, aHost = s.example"));
  EXPECT_TRUE(capture.contains("CCmHttpProxyInfoGetterByUpperLayer::GetNextProxyInfo close and end"));
  EXPECT_TRUE(Cached("s.example").empty());
  source->SetProxy("s.example", "PROXY late:1");
  EXPECT_EQ(Ask("s.example"), ICmHttpProxyInfoGetter::NEXT_OK);
  EXPECT_EQ(Cached("s.example"), (std::vector<CCmString>{"late", "DIRECT"}));
}

// Both calls report 1 whatever came before, so a caller that releases once too often cannot bring
// the shared object's count to zero.
TEST(UpperLayerSourceInstance, IsOneObjectThatCountsNothing) {
  Getter* one = Getter::Instance();
  ASSERT_NE(one, nullptr);
  EXPECT_EQ(one, Getter::Instance());
  EXPECT_EQ(one->AddReference(), 1u);
  EXPECT_EQ(one->ReleaseReference(), 1u);
  CCmString script = "x";
  EXPECT_EQ(one->GetProxyScript(script), ICmHttpProxyInfoGetter::NEXT_OK);
  EXPECT_TRUE(script.empty());
}

}  // namespace http_proxy_getter_upper_layer_test
}  // namespace
