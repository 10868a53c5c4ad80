/*
 * Runs the PAC script engine and its script-preparation helpers against a table-driven resolver
 * and a settable wall clock, so that lookups and dates give the same result on each run. A typical
 * evaluation collects name literals from the script into a host-to-address table, rewrites certain
 * words, loads text and table into a parser and asks it for the proxy of one URL and host. The
 * fixture installs process-wide hooks and limits in SetUp and puts the limits back in TearDown,
 * and a test that needs tighter limits changes them in its body. Parameterised tables cover the
 * script library, the rewriting, the advance lookups and the scripts that must be refused.
 * Failures are checked twice, by return code and by captured trace text.
 */
#include "commkit/http/cm_http_js_engine.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

#include "commkit/core/cm_clock.h"
#include "commkit/core/testing/micros_clock.h"
#include "commkit/http/testing/ipv4_addrinfo.h"
#include "commkit/transport/cm_dns_resolver.h"
#include "platform/no_destructor.h"
#include "platform/testing/fake_clock.h"
#include "testkit/wait/wait.h"
#include "hostlibs/dvologger/testing/capture.h"

namespace {
namespace http_js_engine_test {

// Look-ups answered from a table (IPv4 only); every name asked is counted.
struct FakeResolver {
  // Guards both maps below. Tests take it too when they add names after SetUp.
  static inline std::mutex mu;
  // Host name to dotted IPv4 address. Keys must be lower case, because GetAddrInfo folds the name
  // it is asked for before it searches.
  static inline std::map<std::string, std::string> table;
  // Counts by lower-cased name, misses included, since the count goes up before the table is
  // searched.
  static inline std::map<std::string, int> asked;

  static int GetAddrInfo(const char* node, const char*, const addrinfo*, addrinfo** res) {
    std::string ip;
    // A null node becomes the empty name, which is then counted and looked up like any other.
    std::string name = node ? node : "";
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));  // as DNS does
    {
      std::lock_guard<std::mutex> lock(mu);
      ++asked[name];
      auto it = table.find(name);
      // An unlisted name fails as an unknown host would, so no test reaches a real DNS server
      // through this function.
      if (it == table.end()) return EAI_NONAME;
      ip = it->second;
    }
    *res = cmtest::MakeIpv4AddrInfo(ip.c_str());
    return *res != nullptr ? 0 : EAI_MEMORY;
  }
  // Counterpart of the list made in GetAddrInfo; the two are installed as a pair, so whatever
  // frees the list must match how it was allocated.
  static void FreeAddrInfo(addrinfo* list) { std::free(list); }
  // Returns 0 for a name never asked, because the map's operator[] adds a zero entry for a missing
  // key.
  static int Asked(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu);
    return asked[name];
  }
};

// The wall clock the engine's dates read.
std::atomic<int64_t> g_wallMicros{0};
int64_t FakeWall() { return g_wallMicros.load(); }
// Pairs a real monotonic source with the fake wall clock: elapsed time keeps advancing while the
// date stands still until SetWall changes it. NoDestructor keeps the object alive to the end of
// the process, so the pointer handed out in SetUp never dangles.
const parlune::NoDestructor<cmtest::MicrosClock> kFakeClock(&cmtest::RealMonotonicMicros, &FakeWall);

// Seconds since 1970 of a UTC date.
int64_t UtcSeconds(int year, int month, int day, int hour, int minute, int second) {
  // tm counts years from 1900 and months from 0, so December 2026 becomes tm_year 126 and tm_mon
  // 11.
  tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  // timegm reads the fields as UTC whatever TZ says. mktime would shift the result by the five
  // hours that SetUp configures.
  return static_cast<int64_t>(timegm(&t));
}

// Common ground for the tests that look up names, read the date or run scripts. gtest builds a new
// fixture for each test and each table row, so changes made to the clock or limits in one do not
// carry into the next.
class PacEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Static, because only its address is handed over and it has to outlive SetUp. Just the
    // forward lookup and its release are faked; getnameinfo is the real one.
    static const CmResolverFunctions fns = {&FakeResolver::GetAddrInfo, &FakeResolver::FreeAddrInfo, &::getnameinfo};
    {
      std::lock_guard<std::mutex> lock(FakeResolver::mu);
      // The maps are static and outlive a fixture, so names and counts from an earlier test have
      // to go first.
      FakeResolver::table.clear();
      FakeResolver::asked.clear();
      FakeResolver::table["www.example.test"] = "192.0.2.10";
      FakeResolver::table["intranet.corp.test"] = "10.1.2.3";
      FakeResolver::table["dest.example.test"] = "198.51.100.7";
    }
    CmSetResolverFunctionsForTesting(&fns);
    CmSetClockForTesting(kFakeClock.get());
    // Local time is five hours behind UTC, all year (no tz database needed).
    setenv("TZ", "EST5", 1);
    // Makes the C library read the new TZ. In POSIX notation EST5 means five hours west of
    // Greenwich, so 14:30:15 UTC reads as 09:30:15 local time.
    tzset();
    // Saturday 19 December 2026, 14:30:15 UTC.
    SetWall(UtcSeconds(2026, 12, 19, 14, 30, 15));
    // Must come before the limits are changed, as TearDown restores from this copy.
    saved_ = CmGetPacEngineLimits();
    CmPacEngineLimits limits = saved_;
    // Short enough that a script which never ends costs a test about a third of a second.
    limits.exec_timeout_ms = 300;
    limits.heap_limit_bytes = 4u * 1024u * 1024u;
    CmSetPacEngineLimits(limits);
  }
  // Runs after a failed ASSERT as well, so tests may tighten the limits without restoring them.
  void TearDown() override {
    CmSetPacEngineLimits(saved_);
    CmSetClockForTesting(nullptr);
    CmSetResolverFunctionsForTesting(nullptr);
  }

  // Takes seconds and stores microseconds: 1797690615 becomes 1797690615000000, which a script
  // sees through Date.now() as 1797690615000 milliseconds.
  static void SetWall(int64_t seconds) { g_wallMicros = seconds * 1000000; }

  // One evaluation in the PAC source's calling order: the table from the
  // script's literals and the destination, the two rewritings, then the
  // parser. nullopt when a step fails.
  static std::optional<std::string> Evaluate(const std::string& script, const std::string& host, int port = 80) {
    CCmString table;
    // Both passes append to the same table, so names from either function are visible to the other
    // at run time.
    batch_dns_resovle("dnsResolve", script.c_str(), table);
    batch_dns_resovle("isResolvable", script.c_str(), table);
    CCmString address;
    // A destination that does not resolve is no error: it gets no entry and the evaluation goes
    // on. The comma is added only after earlier entries, because the table is a bare list without
    // braces.
    if (dns_resolve(host.c_str(), address) == 0) {
      if (!table.empty()) table += ",";
      table += bind_host_address(host.c_str(), address.c_str());
    }
    CCmString text1, text2;
    // The second rewriting reads the output of the first, so both changes end up in text2. Mode 0
    // turns a bare word into a call, while mode 1 renames a word that is already being called.
    replaceGivingString("myIpAddress", "myIpAddress()", script.c_str(), text1, 0);
    replaceGivingString("alert", "KVOAlert", text1.c_str(), text2, 1);
    // The port only selects the scheme and is not written into the URL, so 8080 gives the same
    // text as 80.
    const std::string url = (port == 443 ? "https://" : "http://") + host;
    CKvoAutoConfigJSParser parser;
    // The order is fixed: SetPacScript fails until Initialize has made the host, and the || skips
    // it when Initialize fails.
    if (parser.Initialize() != 0 || parser.SetPacScript(text2.c_str(), table.c_str()) != 0) return std::nullopt;
    char* answer = nullptr;
    if (parser.FindProxyFromURL(host.c_str(), url.c_str(), &answer) != 0) return std::nullopt;
    // The answer is an array the caller owns, so it is copied before delete[]. On the failing path
    // above there is nothing to free, since answer stays null.
    std::string out(answer);
    delete[] answer;
    return out;
  }

  // The value of a script expression as text, evaluated for dest.example.test.
  static std::string Value(const std::string& expression) {
    // String() is needed because the parser accepts only string results; a bare number or boolean
    // would count as a failed call. The destination is in the resolver's table, so its name also
    // resolves when a script writes it in single quotes.
    auto out = Evaluate("function FindProxyForURL(url, host) { return String(" + expression + "); }",
                        "dest.example.test");
    // The marker differs from the expected values in the table, so a failed evaluation cannot pass
    // for a result, not even for an empty string.
    return out ? *out : "<failed>";
  }

  CmPacEngineLimits saved_;
};

// The support library, one expression at a time, at a fixed time of day.
struct LibraryCase {
  const char* expression;
  const char* expected;
};
// gtest finds this by argument type and names the expression when a row fails.
void PrintTo(const LibraryCase& c, std::ostream* os) { *os << c.expression; }

class PacLibraryTest : public PacEngineTest, public ::testing::WithParamInterface<LibraryCase> {};

TEST_P(PacLibraryTest, ExpressionGivesValue) { EXPECT_EQ(Value(GetParam().expression), GetParam().expected); }

// Now: Saturday 19 December 2026 14:30:15 UTC = 09:30:15 local (EST5).
INSTANTIATE_TEST_SUITE_P(
    Functions, PacLibraryTest,
    ::testing::Values(
        LibraryCase{"dnsDomainIs('www.example.test', '.example.test')", "true"},
        LibraryCase{"dnsDomainIs('www.example.test', '.EXAMPLE.test')", "false"},
        LibraryCase{"dnsDomainIs('test', '.example.test')", "false"},
        LibraryCase{"dnsDomainLevels('a.b.c')", "2"}, LibraryCase{"dnsDomainLevels('plain')", "0"},
        LibraryCase{"convert_addr('10.1.2.3')", "167838211"},
        LibraryCase{"convert_addr('255.255.255.255')", "4294967295"},
        LibraryCase{"convert_addr('256.1.1.1')", "65793"},
        LibraryCase{"isInNet('10.1.2.3', '10.0.0.0', '255.0.0.0')", "true"},
        LibraryCase{"isInNet('11.1.2.3', '10.0.0.0', '255.0.0.0')", "false"},
        LibraryCase{"isInNet('10.1.2.256', '10.0.0.0', '255.0.0.0')", "false"},
        LibraryCase{"isInNet('intranet.corp.test', '10.0.0.0', '255.0.0.0')", "false"},
        LibraryCase{"isInNet('10.1.2', '10.0.0.0', '255.0.0.0')", "false"},
        LibraryCase{"isPlainHostName('intranet')", "true"},
        LibraryCase{"isPlainHostName('intranet.corp')", "false"},
        LibraryCase{"localHostOrDomainIs('www', 'www.example.test')", "true"},
        LibraryCase{"localHostOrDomainIs('www.example.test', 'www.example.test')", "true"},
        LibraryCase{"localHostOrDomainIs('www.other.test', 'www.example.test')", "false"},
        LibraryCase{"localHostOrDomainIs('home', 'www.example.test')", "false"},
        // Literals in double quotes are resolved in advance, in any case.
        LibraryCase{"dnsResolve(\"WWW.Example.TEST\")", "192.0.2.10"},
        LibraryCase{"dnsResolve('www.example.test')", ""},
        LibraryCase{"dnsResolve('DEST.example.test')", "198.51.100.7"},
        LibraryCase{"dnsResolve(\"nowhere.test\")", ""},
        LibraryCase{"isResolvable(\"intranet.corp.test\")", "true"},
        LibraryCase{"isResolvable(\"nowhere.test\")", "false"},
        LibraryCase{"dnsResolve(\"constructor\")", ""},
        LibraryCase{"shExpMatch('http://www.example.test/x', '*.example.test/*')", "true"},
        LibraryCase{"shExpMatch('http://wwwxexample.test/x', '*.example.test/*')", "false"},
        LibraryCase{"shExpMatch('ab', 'a?')", "true"}, LibraryCase{"shExpMatch('abc', 'a?')", "false"},
        LibraryCase{"wdays.length + ',' + wdays[0] + ',' + wdays[6]", "7,SUN,SAT"},
        LibraryCase{"monthes.length + ',' + monthes[0] + ',' + monthes[11]", "12,JAN,DEC"},
        LibraryCase{"weekdayRange('SAT')", "true"}, LibraryCase{"weekdayRange('FRI')", "false"},
        LibraryCase{"weekdayRange('MON', 'FRI')", "false"}, LibraryCase{"weekdayRange('FRI', 'MON')", "true"},
        LibraryCase{"weekdayRange('SAT', 'GMT')", "true"}, LibraryCase{"weekdayRange('sat')", "false"},
        LibraryCase{"weekdayRange()", "false"}, LibraryCase{"weekdayRange('XYZ', 'SAT')", "false"},
        LibraryCase{"dateRange('DEC')", "true"}, LibraryCase{"dateRange('NOV')", "false"},
        LibraryCase{"dateRange(19)", "true"}, LibraryCase{"dateRange(20)", "false"},
        LibraryCase{"dateRange(2026)", "true"}, LibraryCase{"dateRange(2025, 'GMT')", "false"},
        LibraryCase{"dateRange(10, 25)", "true"}, LibraryCase{"dateRange(1, 18)", "false"},
        LibraryCase{"dateRange('NOV', 'DEC')", "true"}, LibraryCase{"dateRange('JAN', 'NOV')", "false"},
        LibraryCase{"dateRange(1, 'DEC', 2026, 31, 'DEC', 2026)", "true"},
        LibraryCase{"dateRange(1, 'JAN', 2027, 31, 'DEC', 2027)", "false"},
        LibraryCase{"dateRange()", "false"},
        LibraryCase{"timeRange(9)", "true"}, LibraryCase{"timeRange(14, 'GMT')", "true"},
        LibraryCase{"timeRange(14)", "false"}, LibraryCase{"timeRange(8, 9)", "true"},
        LibraryCase{"timeRange(9, 30, 9, 30)", "true"}, LibraryCase{"timeRange(9, 31, 10, 0)", "false"},
        LibraryCase{"timeRange(9, 30, 15, 9, 30, 15)", "true"},
        LibraryCase{"timeRange(9, 30, 16, 10, 0, 0)", "false"},
        LibraryCase{"timeRange(14, 30, 15, 14, 30, 15, 'GMT')", "true"},
        LibraryCase{"timeRange(1, 2, 3)", "false"}, LibraryCase{"timeRange(1, 2, 3, 4, 5)", "false"},
        LibraryCase{"timeRange()", "false"},
        // The engine's clock is the library's.
        LibraryCase{"Date.now()", "1797690615000"},
        LibraryCase{"new Date().getHours() + ':' + new Date().getUTCHours()", "9:14"},
        // Nothing of the engine or the host reaches the script.
        LibraryCase{"typeof Duktape + typeof CBOR + typeof print + typeof alert + typeof require", "undefinedundefinedundefinedundefinedundefined"}));

// 2026 is not a leap year, so the range ends with 28 February. An end date built as 31 February
// would roll over to 3 March and wrongly take in 2 March, the first day tried; the second is the
// last second that still belongs to the range.
TEST_F(PacEngineTest, DateRangeEndsOnTheLastDayOfAMonthNamedWithoutADay) {
  SetWall(UtcSeconds(2026, 3, 2, 12, 0, 0));
  EXPECT_EQ(Value("dateRange('JAN', 'FEB', 'GMT')"), "false");
  SetWall(UtcSeconds(2026, 2, 28, 23, 59, 59));
  EXPECT_EQ(Value("dateRange('JAN', 'FEB', 'GMT')"), "true");
}

TEST_F(PacEngineTest, MyIpAddressIsTheResolvedHostNameElseLoopback) {
  EXPECT_EQ(Value("myIpAddress()"), "127.0.0.1");  // the machine's name is not in the table
  // Zero-filled and passed one byte short, so the name stays terminated even if gethostname
  // truncates it.
  char name[256] = {};
  ASSERT_EQ(gethostname(name, sizeof(name) - 1), 0);
  {
    std::lock_guard<std::mutex> lock(FakeResolver::mu);
    FakeResolver::table[name] = "203.0.113.5";
  }
  // Each Value call uses a new parser, so the entry added just now is picked up although an
  // earlier call fell back to loopback.
  EXPECT_EQ(Value("myIpAddress()"), "203.0.113.5");
  // Written as a bare value it becomes the call.
  EXPECT_EQ(*Evaluate("function id(x) { return x; }\nfunction FindProxyForURL(url, host) { return id(myIpAddress); }", "h"),
            "203.0.113.5");
}

// The separator makes swapped arguments visible. The last script names its parameters differently,
// which shows that they are passed by position.
TEST_F(PacEngineTest, FindProxyForUrlIsCalledWithUrlThenHost) {
  const std::string script = "function FindProxyForURL(url, host) { return url + '|' + host; }";
  EXPECT_EQ(*Evaluate(script, "www.example.test", 443), "https://www.example.test|www.example.test");
  EXPECT_EQ(*Evaluate(script, "www.example.test", 8080), "http://www.example.test|www.example.test");
  EXPECT_EQ(*Evaluate("function FindProxyForURL(u, h) { return 'PROXY p.test:3128; DIRECT'; }", "x"),
            "PROXY p.test:3128; DIRECT");
}

// Both alert calls, with and without a space before the parenthesis, become calls to a function
// without effect. If alerted or xalert were rewritten too, their definitions or uses would no
// longer match; untouched, they give 'A' + 'X'.
TEST_F(PacEngineTest, AlertDoesNothingAndLongerNamesStay) {
  const std::string script =
      "function alerted(x) { return 'A' + x; } var xalert = 'X';\n"
      "function FindProxyForURL(url, host) { alert('hi'); alert ('again'); return alerted(xalert); }";
  EXPECT_EQ(*Evaluate(script, "h"), "AX");
}

// Walks through the parser's states in three blocks: a normal load, a syntax error, and a function
// without a return value. One capture spans them, so the check that nothing failed has to come
// before the blocks that fail on purpose.
TEST_F(PacEngineTest, ParserStepsAndTheirTraces) {
  dvologger::testing::Capture capture;
  {
    CKvoAutoConfigJSParser parser;
    EXPECT_EQ(parser.SetPacScript("var a;", ""), -1);  // no host yet
    ASSERT_EQ(parser.Initialize(), 0);
    // Initialising again is accepted and reports success.
    EXPECT_EQ(parser.Initialize(), 0);
    // A null script is refused without using up the parser, as the next call still loads a script.
    EXPECT_EQ(parser.SetPacScript(nullptr, ""), -1);
    EXPECT_EQ(parser.SetPacScript("function FindProxyForURL(u, h) { return 'DIRECT'; }", ""), 0);
    EXPECT_EQ(parser.GetHost()->GetState(), 2);
    // Loaded: a second script is not parsed (its syntax error goes unseen).
    EXPECT_EQ(parser.SetPacScript("function (", ""), 0);
    char* answer = nullptr;
    ASSERT_EQ(parser.FindProxyFromURL("h", "http://h", &answer), 0);
    EXPECT_STREQ(answer, "DIRECT");
    delete[] answer;
  }
  // The two refused SetPacScript calls above also leave no trace containing this word.
  EXPECT_FALSE(capture.contains("failed"));
  {
    CKvoAutoConfigJSParser parser;
    ASSERT_EQ(parser.Initialize(), 0);
    EXPECT_EQ(parser.SetPacScript("function FindProxyForURL(u, h) { return 'DIRECT' ", ""), -1);
    EXPECT_TRUE(capture.contains("CKvoScriptHost::ParseScript, ParseScriptText() failed!hr="));
  }
  {
    CKvoAutoConfigJSParser parser;
    ASSERT_EQ(parser.Initialize(), 0);
    // Loading succeeds, since a missing return value only shows once the function is called. The
    // result is then undefined, which the trace reports as vt=0, followed by URL and host.
    ASSERT_EQ(parser.SetPacScript("function FindProxyForURL(u, h) { }", ""), 0);
    char* answer = nullptr;
    EXPECT_EQ(parser.FindProxyFromURL("h.test", "http://h.test", &answer), -1);
    EXPECT_EQ(answer, nullptr);
    EXPECT_TRUE(capture.contains("CKvoAutoConfigJSParser::FindProxyFromURL, CallFunction() failed!  hr="));
    EXPECT_TRUE(capture.contains(" vt=0 http://h.test h.test"));
  }
}

TEST_F(PacEngineTest, TableIsDataEvenWhenANameWouldEndTheLiteral) {
  // A destination name with quotes and braces ends up as a key, not as code.
  const std::string odd = "x\"}; findproxyforurl = 0; //";
  {
    std::lock_guard<std::mutex> lock(FakeResolver::mu);
    FakeResolver::table[odd] = "192.0.2.99";
  }
  EXPECT_EQ(*Evaluate("function FindProxyForURL(url, host) { return dnsResolve(host); }", odd), "192.0.2.99");
  // A table text that is not a list of entries fails the script cleanly.
  dvologger::testing::Capture capture;
  CKvoAutoConfigJSParser parser;
  ASSERT_EQ(parser.Initialize(), 0);
  // If this text were simply placed between braces it would read {"a":1}; x = {}, which is valid
  // script. The load must fail instead, so the table cannot carry statements.
  EXPECT_EQ(parser.SetPacScript("function FindProxyForURL(u, h) { return 'DIRECT'; }", "\"a\":1}; x = {"), -1);
  EXPECT_TRUE(capture.contains("the name table is refused"));
}

// The entries come to about 140 KB of text, which has to fit under the 4 MiB heap limit of the
// fixture.
TEST_F(PacEngineTest, ThousandsOfTableEntriesFitThePrelude) {
  // Far past the 40 KiB the prelude once had to fit in.
  CCmString table;
  for (int i = 0; i < 5000; ++i) {
    if (!table.empty()) table += ",";
    table += bind_host_address(("host-" + std::to_string(i) + ".test").c_str(), "192.0.2.1");
  }
  // The entry asked for stands at the very end, so a table cut short anywhere would lose it. The
  // question is put as LAST.test, which also shows that the script-side lookup ignores case.
  table += "," + bind_host_address("last.test", "192.0.2.200");
  CKvoAutoConfigJSParser parser;
  ASSERT_EQ(parser.Initialize(), 0);
  ASSERT_EQ(parser.SetPacScript("function FindProxyForURL(u, h) { return dnsResolve(h); }", table.c_str()), 0);
  char* answer = nullptr;
  ASSERT_EQ(parser.FindProxyFromURL("LAST.test", "http://LAST.test", &answer), 0);
  EXPECT_STREQ(answer, "192.0.2.200");
  delete[] answer;
}

// replaceGivingString, as the PAC source uses it.
struct ReplaceCase {
  const char* word;
  const char* replacement;
  // 0 rewrites the bare word, as before a comma, closing parenthesis, semicolon or space, and
  // leaves an existing call alone. 1 rewrites the word where it is called, with or without a space
  // before the parenthesis. In both modes a letter or digit in front makes it a different word.
  int mode;
  const char* script;
  const char* expected;
};
void PrintTo(const ReplaceCase& c, std::ostream* os) { *os << c.word << "/" << c.mode << ": " << c.script; }

class PacReplaceTest : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(PacReplaceTest, RewritesCountedOccurrences) {
  const ReplaceCase& c = GetParam();
  // Starts with text of its own to show that the function appends to its output and does not
  // replace it.
  CCmString out = "kept:";
  replaceGivingString(c.word, c.replacement, c.script, out, c.mode);
  EXPECT_EQ(out, std::string("kept:") + c.expected);
}

// The first row shows mode 0 completing a bare argument. With mode 0, alert('x') stays as it is,
// since the word is already followed by a parenthesis. An empty word matches nothing and the
// script is copied unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, PacReplaceTest,
    ::testing::Values(
        ReplaceCase{"myIpAddress", "myIpAddress()", 0, "f(myIpAddress, x)", "f(myIpAddress(), x)"},
        ReplaceCase{"myIpAddress", "myIpAddress()", 0, "f(a,myIpAddress)", "f(a,myIpAddress())"},
        ReplaceCase{"myIpAddress", "myIpAddress()", 0, "var a = myIpAddress ;", "var a = myIpAddress() ;"},
        ReplaceCase{"myIpAddress", "myIpAddress()", 0, "isInNet(myIpAddress(), a, b)", "isInNet(myIpAddress(), a, b)"},
        ReplaceCase{"myIpAddress", "myIpAddress()", 0, "xmyIpAddress,", "xmyIpAddress,"},
        ReplaceCase{"myIpAddress", "myIpAddress()", 0, "myIpAddress;myIpAddress;", "myIpAddress();myIpAddress();"},
        ReplaceCase{"alert", "KVOAlert", 1, "alert('x'); alert ('y')", "KVOAlert('x'); KVOAlert ('y')"},
        ReplaceCase{"alert", "KVOAlert", 1, "alerted('x'); alert2('y')", "alerted('x'); alert2('y')"},
        ReplaceCase{"alert", "KVOAlert", 1, "xalert('x'); 1alert('y')", "xalert('x'); 1alert('y')"},
        ReplaceCase{"alert", "KVOAlert", 1, "{alert(1)}", "{KVOAlert(1)}"},
        ReplaceCase{"alert", "KVOAlert", 0, "alert('x')", "alert('x')"},
        ReplaceCase{"alert", "KVOAlert", 1, "no such word", "no such word"},
        ReplaceCase{"alert", "KVOAlert", 1, "", ""}, ReplaceCase{"", "KVOAlert", 1, "alert(1)", "alert(1)"}));

// A null script is reported as a failed assertion in the trace, but the call returns normally and
// the output keeps its old text.
TEST(PacReplaceNullTest, NullScriptLeavesOutAndTraces) {
  dvologger::testing::Capture capture;
  CCmString out = "same";
  replaceGivingString("a", "b", nullptr, out, 0);
  EXPECT_EQ(out, "same");
  EXPECT_TRUE(capture.contains(" Assert failed: pScriptText"));
}

// batch_dns_resovle: which literals are looked up, and what the table holds.
struct BatchCase {
  const char* function;
  const char* script;
  const char* expected;
};
void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.function << ": " << c.script; }

// Uses the engine fixture for its resolver table only; no script is run here.
class PacBatchTest : public PacEngineTest, public ::testing::WithParamInterface<BatchCase> {};

TEST_P(PacBatchTest, TableHoldsResolvedLiterals) {
  CCmString table;
  // The scan is textual. It takes only a complete double-quoted literal that follows the named
  // function and an opening parenthesis, with spaces allowed between them. Variables, single
  // quotes, a missing parenthesis and an unclosed literal are passed over, and a name that does
  // not resolve leaves no entry.
  batch_dns_resovle(GetParam().function, GetParam().script, table);
  EXPECT_EQ(table, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, PacBatchTest,
    ::testing::Values(
        BatchCase{"dnsResolve", "dnsResolve(\"WWW.Example.test\")", "\"www.example.test\":\"192.0.2.10\""},
        BatchCase{"dnsResolve", "dnsResolve ( \"www.example.test\") + dnsResolve(\"intranet.corp.test\")",
                  "\"www.example.test\":\"192.0.2.10\",\"intranet.corp.test\":\"10.1.2.3\""},
        BatchCase{"dnsResolve", "dnsResolve('www.example.test')", ""},
        BatchCase{"dnsResolve", "dnsResolve(host)", ""},
        BatchCase{"dnsResolve", "dnsResolve(\"nowhere.test\")", ""},
        BatchCase{"dnsResolve", "dnsResolve \"www.example.test\"", ""},
        BatchCase{"dnsResolve", "dnsResolve(\"www.example.test", ""},
        BatchCase{"isResolvable", "isResolvable(\"intranet.corp.test\") && dnsResolve(\"www.example.test\")",
                  "\"intranet.corp.test\":\"10.1.2.3\""},
        BatchCase{"dnsResolve", "", ""}, BatchCase{"", "dnsResolve(\"www.example.test\")", ""}));

// A null script leaves the table as it was. A later call puts the comma itself, so callers can
// chain calls on one table without adding separators.
TEST_F(PacEngineTest, BatchResolveAppendsAndToleratesNull) {
  CCmString table = "\"a.test\":\"192.0.2.1\"";
  batch_dns_resovle("dnsResolve", nullptr, table);
  EXPECT_EQ(table, "\"a.test\":\"192.0.2.1\"");
  batch_dns_resovle("dnsResolve", "dnsResolve(\"www.example.test\")", table);
  EXPECT_EQ(table, "\"a.test\":\"192.0.2.1\",\"www.example.test\":\"192.0.2.10\"");
}

TEST_F(PacEngineTest, NamesResolvedPerTableAreCappedAndTraced) {
  std::string script;
  // 3000 calls but only 1000 distinct names, each written three times: i = 0, 1000 and 2000 all
  // give n0.test.
  for (int i = 0; i < 3000; ++i) script += "dnsResolve(\"n" + std::to_string(i % 1000) + ".test\");\n";
  {
    std::lock_guard<std::mutex> lock(FakeResolver::mu);
    for (int i = 0; i < 1000; ++i) FakeResolver::table["n" + std::to_string(i) + ".test"] = "192.0.2.3";
  }
  dvologger::testing::Capture capture;
  CCmString table;
  batch_dns_resovle("dnsResolve", script.c_str(), table);
  const size_t limit = CmGetPacEngineLimits().max_resolved_names;
  size_t entries = 0;
  // Counts the quote, colon, quote sequence between key and address, which occurs once in each
  // entry.
  for (size_t at = table.find("\":\""); at != std::string::npos; at = table.find("\":\"", at + 1)) ++entries;
  EXPECT_EQ(entries, limit);
  EXPECT_EQ(FakeResolver::Asked("n0.test"), 1);  // written three times, asked once
  // n999 comes after the limit in script order, so it must not even be asked: the limit bounds the
  // lookups and not just the entries written.
  EXPECT_EQ(FakeResolver::Asked("n999.test"), 0);
  EXPECT_TRUE(capture.contains("names resolved for one script"));
  // A second call for the same table adds nothing more.
  batch_dns_resovle("isResolvable", "isResolvable(\"www.example.test\")", table);
  EXPECT_EQ(FakeResolver::Asked("www.example.test"), 0);
}

TEST_F(PacEngineTest, DnsResolveAndBindHostAddress) {
  dvologger::testing::Capture capture;
  CCmString address = "unchanged";
  // 10001 is returned both for a null name and for one that does not resolve, and in either case
  // the output argument keeps its value.
  EXPECT_EQ(dns_resolve(nullptr, address), 10001);
  EXPECT_TRUE(capture.contains("dns_resolve: have no host_name: "));
  EXPECT_EQ(dns_resolve("nowhere.test", address), 10001);
  EXPECT_EQ(address, "unchanged");
  EXPECT_TRUE(capture.contains("dns_resolve: can't resolve host_name: nowhere.test, will use hostname directly"));
  EXPECT_EQ(dns_resolve("www.example.test", address), 0);
  EXPECT_EQ(address, "192.0.2.10");
  // The host is lower-cased to form the key, which is what makes lookups by any spelling agree. A
  // null host yields an empty key.
  EXPECT_EQ(bind_host_address("Mixed.CASE.test", "1.2.3.4"), "\"mixed.case.test\":\"1.2.3.4\"");
  EXPECT_EQ(bind_host_address(nullptr, "1.2.3.4"), "\"\":\"1.2.3.4\"");
}

// Scripts that must fail cleanly, within the bounds, without a crash or a
// leak: which step fails, and a piece of the trace it leaves.
struct BadCase {
  const char* name;
  // A std::string, because many rows are put together from kFind and generated text.
  std::string script;
  bool failsInSet;  // else in the call
  // Must occur somewhere in the captured log. It tells apart rows that return the same -1 for
  // different reasons.
  const char* trace;
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

class PacBadScriptTest : public PacEngineTest, public ::testing::WithParamInterface<BadCase> {};

// Both ways of failing end in the same two checks: the expected trace was left, and the heap did
// not outgrow its limit. The host therefore has to remain readable after a failure.
TEST_P(PacBadScriptTest, FailsCleanly) {
  const BadCase& c = GetParam();
  dvologger::testing::Capture capture;
  CKvoAutoConfigJSParser parser;
  ASSERT_EQ(parser.Initialize(), 0);
  const int set = parser.SetPacScript(c.script.c_str(), "");
  if (c.failsInSet) {
    EXPECT_EQ(set, -1);
  } else {
    ASSERT_EQ(set, 0);
    char* answer = nullptr;
    EXPECT_EQ(parser.FindProxyFromURL("h.test", "http://h.test", &answer), -1);
    // A failed call must not hand out a string, since the test, like any caller, frees only what
    // it receives.
    EXPECT_EQ(answer, nullptr);
    EXPECT_TRUE(capture.contains("CallFunction() failed!  hr="));
  }
  EXPECT_TRUE(capture.contains(c.trace)) << c.name;
  // The heap stays within its bound.
  EXPECT_LE(parser.GetHost()->GetHeapBytes(), CmGetPacEngineLimits().heap_limit_bytes);
}

// Leaves the function body open, so each script that starts with it has to supply the closing
// brace.
const std::string kFind = "function FindProxyForURL(url, host) { ";

// The catch and finally rows try to outlive the time limit by handling its error and looping
// again, so the limit has to strike repeatedly. HugeString doubles one character until it passes
// 200000, reaching 262144, and is refused for its size. The vt rows return something other than a
// string: 0 is undefined, 1 null, 3 a number and 9 an object. An empty script loads and fails only
// when called.
INSTANTIATE_TEST_SUITE_P(
    Table, PacBadScriptTest,
    ::testing::Values(
        BadCase{"LoopAtTopLevel", "for (;;) {}", true, "(time limit)"},
        BadCase{"LoopInCall", kFind + "while (true) {} }", false, "(time limit)"},
        BadCase{"CatchTheTimeOutAndLoopAgain",
                kFind + "for (;;) { try { for (;;) {} } catch (e) { } } }", false, "(time limit)"},
        BadCase{"CatchInFinally", kFind + "for (;;) { try { for (;;) {} } finally { for (;;) {} } } }", false,
                "(time limit)"},
        BadCase{"RecurseDeeply", kFind + "function f(n) { return f(n + 1) + 1; } return f(0); }", false,
                "RangeError"},
        BadCase{"RecurseThroughBuiltins", kFind + "function f() { return [1].map(f); } return f(); }", false,
                "RangeError"},
        BadCase{"AllocateWithoutEnd", kFind + "var a = []; for (;;) a.push(new Array(1000).join('x') + a.length); }",
                false, "CallFunction"},
        BadCase{"HugeString", kFind + "var s = 'x'; while (s.length < 200000) s += s; return s; }", false,
                "bytes, more than"},
        BadCase{"ReturnsNumber", kFind + "return 42; }", false, "vt=3"},
        BadCase{"ReturnsNull", kFind + "return null; }", false, "vt=1"},
        BadCase{"ReturnsObject", kFind + "return {}; }", false, "vt=9"},
        BadCase{"ThrowsAtTopLevel", "throw new Error('top');", true, "RunScript, SetScriptState() failed!hr="},
        BadCase{"ThrowsInCall", kFind + "throw new Error('inside'); }", false, "inside"},
        BadCase{"SyntaxError", "function FindProxyForURL(url, host) { return 'DIRECT' ", true,
                "ParseScriptText() failed!hr="},
        BadCase{"NestedTooDeeply", std::string(5000, '(') + "1" + std::string(5000, ')'), true,
                "ParseScriptText() failed!hr="},
        BadCase{"InvalidUtf8", kFind + "return '\xff\xfe\xc3'; } \xff\xff", true, "ParseScriptText() failed!hr="},
        BadCase{"Empty", "", false, "vt=0"},
        BadCase{"NotAFunction", "var FindProxyForURL = 'DIRECT';", false, "not callable"}));

// Regular expressions run natively, away from the interrupt check: a
// backtracking one ends at the same time limit (not at the executor's own
// step limit, minutes later), and a script cannot catch its way past it.
TEST_F(PacEngineTest, BacktrackingExpressionsEndAtTheTimeLimit) {
  CmPacEngineLimits limits = CmGetPacEngineLimits();
  // Only the time limit changes; the copy keeps the fixture's 4 MiB heap limit.
  limits.exec_timeout_ms = 100;
  CmSetPacEngineLimits(limits);
  // A run of n letters can be split among the repeated groups in 2^(n-1) ways, and the closing
  // exclamation mark makes all of them fail. With 40 letters that is 2^39, about 550 billion
  // attempts, far more than 100 ms allows.
  const std::string as(40, 'a');
  const std::string scripts[] = {
      // 127 bytes.
      "function FindProxyForURL(u, h) { return /^(a+)+$/.test(\"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!\") ? \"DIRECT\" : "
      "\"PROXY p.example:1\"; }",
      kFind + "for (;;) { try { /^(a+)+$/.test('" + as + "!'); } catch (e) { } } }",
      kFind + "return shExpMatch('" + as + "!', '*a*a*a*a*a*a*a*a*a*a*a*a*a*b') ? 'DIRECT' : 'PROXY p:1'; }",
      kFind + "return '" + as + "!'.replace(/(a|aa)+$/g, 'x'); }",
      "var hit = /^(a+)+$/.test('" + as + "!');",  // at the top level
  };
  // Ties the literal to the size stated beside it, so that an edit to the script is noticed.
  ASSERT_EQ(scripts[0].size(), 127u);
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script);
    dvologger::testing::Capture capture;
    CKvoAutoConfigJSParser parser;
    ASSERT_EQ(parser.Initialize(), 0);
    // The last script runs its expression while loading, so it fails here and the call is skipped.
    // The trace checks below stand outside the branch because they apply to both ways.
    if (parser.SetPacScript(script.c_str(), "") == 0) {
      char* answer = nullptr;
      EXPECT_EQ(parser.FindProxyFromURL("h.test", "http://h.test", &answer), -1);
      EXPECT_EQ(answer, nullptr);
    }
    EXPECT_TRUE(capture.contains("(time limit)"));
    // Shows that the clock ended the expression and not the count of matching steps.
    EXPECT_FALSE(capture.contains("step limit"));
  }
  // The engine is fine afterwards.
  EXPECT_EQ(*Evaluate(kFind + "return /^(a+)+$/.test('aaa') ? 'DIRECT' : 'PROXY p:1'; }", "h"), "DIRECT");
}

TEST_F(PacEngineTest, ArgumentsThatAreNotUtf8ReachTheScriptAsTheyCame) {
  // A script's own text must be UTF-8 (see the bad-script table); the host
  // and URL come from outside and are handed over byte for byte.
  const std::string host = "a\xe9\xff.test";
  auto out = Evaluate(kFind + "return url + ' ' + host.length; }", host);
  ASSERT_TRUE(out.has_value());
  // Compares the 7 bytes of the scheme and the 8 bytes of the host. The length that the script
  // appends is not compared.
  EXPECT_EQ(out->substr(0, 7 + host.size()), "http://" + host);
}

// Each evaluation has its own parser, so what could leak from the first into the second is state
// shared across the process.
TEST_F(PacEngineTest, AFailedEvaluationLeavesTheNextOneWorking) {
  EXPECT_FALSE(Evaluate(kFind + "for (;;) {} }", "h").has_value());
  EXPECT_EQ(*Evaluate(kFind + "return 'DIRECT'; }", "h"), "DIRECT");
}

// The time limit runs on the parser's clock: a script that loops ends when
// that clock reaches the limit, however little real time has passed.
TEST_F(PacEngineTest, TheTimeLimitRunsOnTheParsersClock) {
  CmPacEngineLimits limits = CmGetPacEngineLimits();
  // One hour. If the limit were measured in real time, the looping call would not return within
  // any reasonable test run.
  limits.exec_timeout_ms = 3600 * 1000;  // never reached in real time
  CmSetPacEngineLimits(limits);
  platform::testing::FakeClock clock;
  dvologger::testing::Capture capture;
  CKvoAutoConfigJSParser parser(clock);
  parser.SetLocalAddress("192.0.2.1");
  ASSERT_EQ(parser.Initialize(), 0);
  ASSERT_EQ(parser.SetPacScript((kFind + "for (;;) {} }").c_str(), ""), 0);
  // 1 stands for still running, as the call itself gives 0 or -1 in these tests. It is atomic
  // because one thread writes it while the other polls.
  std::atomic<int> result{1};
  // The call blocks until the limit strikes, so it needs its own thread while this one waits on
  // the fake clock.
  std::thread call([&] {
    char* answer = nullptr;
    result = parser.FindProxyFromURL("h.test", "http://h.test", &answer);
    delete[] answer;
  });
  // An EXPECT and not an ASSERT: returning here would destroy a thread that is still joinable,
  // which terminates the process.
  EXPECT_TRUE(testkit::wait_until(clock, std::chrono::minutes(10), [&] { return result.load() != 1; }));
  // The lambda holds references to the parser and the result, so the thread has to end before
  // either goes out of scope.
  call.join();
  EXPECT_EQ(result.load(), -1);
  EXPECT_TRUE(capture.contains("(time limit)"));
}

TEST_F(PacEngineTest, TooSmallAHeapFailsInitialize) {
  CmPacEngineLimits limits = CmGetPacEngineLimits();
  // 1 KiB is too little to set up the script engine, so the failure comes before any script is
  // involved.
  limits.heap_limit_bytes = 1024;
  CmSetPacEngineLimits(limits);
  dvologger::testing::Capture capture;
  CKvoAutoConfigJSParser parser;
  EXPECT_EQ(parser.Initialize(), -1);
  // A failed attempt is not remembered as success: the second one fails in the same way, and no
  // half-built host is left behind.
  EXPECT_EQ(parser.Initialize(), -1);
  EXPECT_EQ(parser.GetHost(), nullptr);
  EXPECT_TRUE(capture.contains("CKvoScriptHost::CreateEngine, CoCreateInstance() failed! hr="));
}

}  // namespace http_js_engine_test
}  // namespace
