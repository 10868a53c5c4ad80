/*
 * Runs proxy auto-config scripts in a bounded Duktape heap and prepares the name table they read.
 * CKvoAutoConfigJSParser drives CKvoScriptHost: Initialize creates the engine, SetPacScript
 * defines the data, compiles the support library and the script and runs both, and
 * FindProxyFromURL then calls into the same heap. The functions towards the end collect literal
 * host names from a script's text, have them resolved and write them as the JSON entries that
 * DefineData decodes. The limits are shared by the process under a mutex, and a count of live
 * engines makes a new one wait for a free slot.
 */
#include "commkit/http/cm_http_js_engine.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "commkit/core/cm_clock.h"
#include "commkit/core/kvotrace.h"
#include "commkit/http/cm_http_pac_resolver.h"
#include "commkit/transport/cm_dns_resolver.h"
#include "deps/duktape/duktape_parlune.h"
#include "platform/clock.h"
#include "platform/no_destructor.h"

namespace {

std::mutex g_limitsMutex;
CmPacEngineLimits g_limits;  // guarded by g_limitsMutex

// Script texts in traces are cut here: a failing script's message can be as
// long as the script makes it.
constexpr size_t kTraceTextMax = 256;

// The cut counts bytes: a text of 300 becomes 259, the first 256 and three dots, while one of
// exactly 256 stays whole.
std::string CutForTrace(std::string text) {
  if (text.size() > kTraceTextMax) {
    text.resize(kTraceTextMax);
    text += "...";
  }
  return text;
}

// The PAC support library, in five pieces (each parsed after a newline).
// Dates read the engine's clock, which is the library's wall clock.
constexpr const char* kSupportLibrary[] = {
    // Host names and domains.
    R"JS(function dnsDomainIs(host, domain) {
  host = String(host); domain = String(domain);
  return host.length >= domain.length && host.substring(host.length - domain.length) == domain;
}
function dnsDomainLevels(host) { return String(host).split(".").length - 1; }
function isPlainHostName(host) { return String(host).indexOf(".") == -1; }
function localHostOrDomainIs(host, hostdom) {
  host = String(host); hostdom = String(hostdom);
  if (isPlainHostName(host)) return hostdom.indexOf(host) == 0;
  return host == hostdom;
})JS",
    // Addresses: no name is looked up while the script runs; dnsResolve reads the table.
    R"JS(function convert_addr(ipchars) {
  var bytes = String(ipchars).split(".");
  return (((bytes[0] & 0xff) << 24) | ((bytes[1] & 0xff) << 16) | ((bytes[2] & 0xff) << 8) | (bytes[3] & 0xff)) >>> 0;
}
function isInNet(ipaddr, pattern, maskstr) {
  var test = /^(\d{1,3})\.(\d{1,3})\.(\d{1,3})\.(\d{1,3})$/.exec(String(ipaddr));
  if (test == null) return false;
  if (test[1] > 255 || test[2] > 255 || test[3] > 255 || test[4] > 255) return false;
  var mask = convert_addr(maskstr);
  return ((convert_addr(ipaddr) & mask) >>> 0) == ((convert_addr(pattern) & mask) >>> 0);
}
function dnsResolve(host) {
  var key = String(host).toLowerCase();
  if (typeof dnsmapping != "object" || dnsmapping == null) return "";
  return Object.prototype.hasOwnProperty.call(dnsmapping, key) ? String(dnsmapping[key]) : "";
}
function isResolvable(host) { return dnsResolve(host) != ""; }
function myIpAddress() { return myIP ? String(myIP) : "127.0.0.1"; }
function KVOAlert(msg) {})JS",
    // Shell patterns: "*" any run, "?" one character, "." itself.
    R"JS(function shExpMatch(url, pattern) {
  pattern = String(pattern).replace(/\./g, "\\.").replace(/\*/g, ".*").replace(/\?/g, ".");
  return new RegExp("^" + pattern + "$").test(String(url));
})JS",
    // Day and month names, weekdayRange.
    R"JS(var wdays = ["SUN", "MON", "TUE", "WED", "THU", "FRI", "SAT"];
var monthes = ["JAN", "FEB", "MAR", "APR", "MAY", "JUN", "JUL", "AUG", "SEP", "OCT", "NOV", "DEC"];
function weekdayRange() {
  var argc = arguments.length, gmt = false;
  if (argc > 0 && arguments[argc - 1] === "GMT") { gmt = true; argc--; }
  if (argc < 1) return false;
  var wd1 = wdays.indexOf(arguments[0]);
  var wd2 = argc >= 2 ? wdays.indexOf(arguments[1]) : wd1;
  if (wd1 < 0 || wd2 < 0) return false;
  var now = new Date();
  var today = gmt ? now.getUTCDay() : now.getDay();
  if (wd1 <= wd2) return wd1 <= today && today <= wd2;
  return today >= wd1 || today <= wd2;
})JS",
    // dateRange and timeRange; both ends inclusive, compared in whole seconds.
    R"JS(function dateRange() {
  var argc = arguments.length, gmt = false;
  if (argc > 0 && arguments[argc - 1] === "GMT") { gmt = true; argc--; }
  if (argc < 1) return false;
  var now = new Date();
  var year = gmt ? now.getUTCFullYear() : now.getFullYear();
  var month = gmt ? now.getUTCMonth() : now.getMonth();
  var day = gmt ? now.getUTCDate() : now.getDate();
  var m, n;
  if (argc == 1) {
    m = monthes.indexOf(arguments[0]);
    if (m >= 0) return month == m;
    n = Number(arguments[0]);
    if (isNaN(n)) return false;
    return n < 32 ? day == n : year == n;
  }
  var start = { y: year, m: 0, d: 1 }, end = { y: year, m: 11, d: 31, dayGiven: false };
  if (argc <= 2 && monthes.indexOf(arguments[0]) < 0 && Number(arguments[0]) < 32) { start.m = month; end.m = month; }
  function set(part, value) {
    var mi = monthes.indexOf(value);
    if (mi >= 0) { part.m = mi; return; }
    var v = Number(value);
    if (v < 32) { part.d = v; part.dayGiven = true; } else { part.y = v; }
  }
  var half = Math.floor(argc / 2), i;
  for (i = 0; i < half; i++) set(start, arguments[i]);
  for (i = half; i < argc; i++) set(end, arguments[i]);
  function at(y, mo, d, h, mi, s) {
    return Math.floor((gmt ? Date.UTC(y, mo, d, h, mi, s) : new Date(y, mo, d, h, mi, s).getTime()) / 1000);
  }
  var from = at(start.y, start.m, start.d, 0, 0, 0);
  var to = end.dayGiven ? at(end.y, end.m, end.d, 23, 59, 59) : at(end.y, end.m + 1, 0, 23, 59, 59);
  var t = Math.floor(now.getTime() / 1000);
  return from <= t && t <= to;
}
function timeRange() {
  var argc = arguments.length, gmt = false;
  if (argc > 0 && arguments[argc - 1] === "GMT") { gmt = true; argc--; }
  var now = new Date();
  var h = gmt ? now.getUTCHours() : now.getHours();
  var t = h * 3600 + (gmt ? now.getUTCMinutes() : now.getMinutes()) * 60 + (gmt ? now.getUTCSeconds() : now.getSeconds());
  var a = [], i;
  for (i = 0; i < argc; i++) a.push(Number(arguments[i]));
  switch (argc) {
    case 1: return h == a[0];
    case 2: return a[0] <= h && h <= a[1];
    case 4: return a[0] * 3600 + a[1] * 60 <= t && t <= a[2] * 3600 + a[3] * 60 + 59;
    case 6: return a[0] * 3600 + a[1] * 60 + a[2] <= t && t <= a[3] * 3600 + a[4] * 60 + a[5];
    default: return false;
  }
})JS",
};

// Runs f(ctx) as a protected call: an error anywhere inside (a throw, the
// time-out, the heap bound) comes back as a result instead of unwinding us.
// The engine unwinds with longjmp, so f must own nothing with a destructor.
template <typename F>
duk_int_t SafeCall(duk_context* ctx, F& f, duk_idx_t nargs, duk_idx_t nrets) {
  // The lambda captures nothing, so it converts to the plain function pointer the engine takes; f
  // travels as the user pointer and stays in the caller's frame. On success and on error alike
  // nrets values are left on the stack, so a caller that asked for one must pop one.
  return duk_safe_call(
      ctx, [](duk_context* c, void* udata) -> duk_ret_t { return (*static_cast<F*>(udata))(c); }, &f, nargs,
      nrets);
}

// The text of the error on top of the stack (popped).
std::string PopErrorText(duk_context* ctx) {
  // Any value can be thrown, and turning it into text can itself throw, so the safe coercion is
  // needed outside a protected call. The text belongs to the stack value and is copied before the
  // pop.
  size_t length = 0;
  const char* text = duk_safe_to_lstring(ctx, -1, &length);
  std::string out = text ? std::string(text, length) : std::string();
  duk_pop(ctx);
  return CutForTrace(std::move(out));
}

// CallFunction accepts the result 8, a string; the other numbers tell the caller and the trace
// what came back instead. A number that equals its 32-bit integer value gives 3 and another gives
// 5, so 42 is 3 and 1.5 is 5; undefined falls to 0.
int VariantTypeOf(duk_context* ctx, duk_idx_t index) {
  switch (duk_get_type(ctx, index)) {
    case DUK_TYPE_NULL: return 1;
    case DUK_TYPE_BOOLEAN: return 11;
    case DUK_TYPE_NUMBER: {
      const double v = duk_get_number(ctx, index);
      return (v == static_cast<double>(static_cast<int32_t>(v))) ? 3 : 5;
    }
    case DUK_TYPE_STRING: return 8;
    case DUK_TYPE_OBJECT:
    case DUK_TYPE_BUFFER:
    case DUK_TYPE_POINTER:
    case DUK_TYPE_LIGHTFUNC: return 9;
    default: return 0;
  }
}

// Each allocation carries its size in front, so the heap's total is known
// exactly and a request past the bound fails (the engine then collects
// garbage, retries once and throws a RangeError into the script).
constexpr size_t kAllocHeader = alignof(std::max_align_t);

// The engines alive in the process.
struct EngineSlots {
  std::mutex mu;
  std::condition_variable cv;  // an engine went
  size_t alive = 0;            // guarded by mu
};

EngineSlots& Slots() {
  static parlune::NoDestructor<EngineSlots> slots;
  return *slots;
}

// Waits until fewer than kMaxPacEngines engines are alive or aWaitUntil has passed on aClock. The
// count is tested and raised under one lock, so two waiters cannot both take the last slot. After
// false no slot is held and none may be given back.
bool TakeEngineSlot(const platform::Clock& aClock, platform::Clock::SteadyTime aWaitUntil) {
  EngineSlots& slots = Slots();
  std::unique_lock<std::mutex> lock(slots.mu);
  if (!aClock.wait_until(lock, slots.cv, aWaitUntil, [&] { return slots.alive < kMaxPacEngines; })) return false;
  ++slots.alive;
  return true;
}

void GiveEngineSlot() {
  EngineSlots& slots = Slots();
  {
    std::lock_guard<std::mutex> lock(slots.mu);
    --slots.alive;
  }
  // Each woken waiter tests the count again, and those that find no slot left go on waiting until
  // their own time is up.
  slots.cv.notify_all();
}

}  // namespace

size_t CmPacEnginesAlive() {
  EngineSlots& slots = Slots();
  std::lock_guard<std::mutex> lock(slots.mu);
  return slots.alive;
}

CmPacEngineLimits CmGetPacEngineLimits() {
  std::lock_guard<std::mutex> lock(g_limitsMutex);
  return g_limits;
}

// An engine copies its heap, time and result bounds when it is created, so new limits do not
// change the bounds of engines already alive.
void CmSetPacEngineLimits(const CmPacEngineLimits& aLimits) {
  std::lock_guard<std::mutex> lock(g_limitsMutex);
  g_limits = aLimits;
}

// The heap and its bounds. hooks is the first member: the engine hands the
// address of this object to the configuration's hooks as its user data.
struct CKvoScriptHost::Engine {
  duk_parlune_hooks hooks;
  duk_context* ctx = nullptr;
  size_t heapLimit = 0;
  // The sum of the sizes asked for, without the headers. Alloc and Realloc keep it at or below
  // heapLimit, so heapLimit - heapUsed cannot wrap.
  size_t heapUsed = 0;
  uint32_t timeoutMs = 0;
  size_t maxResult = 0;
  // Set while a run or call is under way; expired stays set from the first
  // expiry until the run has returned.
  bool armed = false;
  bool expired = false;
  // The host's clock (real time unless the host was given another, whatever
  // clock a test installs for the library): a script is stopped by the time
  // it takes.
  const platform::Clock* clock = nullptr;
  platform::Clock::SteadyTime deadline;
  // The evaluation's own time limit, when its caller set one on a clock of
  // its own (on the host's clock it is folded into deadline).
  const platform::Clock* outerClock = nullptr;
  platform::Clock::SteadyTime outerDeadline{};

  static Engine* From(void* udata) { return static_cast<Engine*>(udata); }

  // The engine polls this while it executes code, and a non-zero answer makes it throw an error
  // into the script.
  static int ExecTimeout(void* udata) {
    Engine* e = From(udata);
    if (!e->armed) {
      return 0;
    }
    // The expiry latches: a script that catches the time-out error meets it again at the next
    // poll, without another look at the clock.
    if (!e->expired && (e->clock->steady_now() >= e->deadline ||
                        (e->outerClock != nullptr && e->outerClock->steady_now() >= e->outerDeadline))) {
      e->expired = true;
    }
    return e->expired ? 1 : 0;
  }

  static double DateNow(void*) { return static_cast<double>(CmWallMicros() / 1000); }

  static void* Alloc(void* udata, duk_size_t size) {
    Engine* e = From(udata);
    // Compared by subtraction, because heapUsed + size could wrap for a huge request. With a limit
    // of 1000 and 900 in use, 100 bytes pass and 101 are refused.
    if (size == 0 || size > e->heapLimit - e->heapUsed) {
      return nullptr;
    }
    auto* block = static_cast<unsigned char*>(std::malloc(size + kAllocHeader));
    if (block == nullptr) {
      return nullptr;
    }
    std::memcpy(block, &size, sizeof(size));
    e->heapUsed += size;
    // The header is as wide as the strictest standard alignment, so the memory behind it is
    // aligned as malloc's own result is. Free and Realloc step back by the same amount to find the
    // size.
    return block + kAllocHeader;
  }

  static void Free(void* udata, void* ptr) {
    if (ptr == nullptr) {
      return;
    }
    auto* block = static_cast<unsigned char*>(ptr) - kAllocHeader;
    size_t size = 0;
    std::memcpy(&size, block, sizeof(size));
    From(udata)->heapUsed -= size;
    std::free(block);
  }

  // A null pointer makes this an Alloc and a zero size a Free. When growth is refused or realloc
  // fails, the old block is untouched and still counted, so the engine can go on using it.
  static void* Realloc(void* udata, void* ptr, duk_size_t size) {
    if (ptr == nullptr) {
      return Alloc(udata, size);
    }
    if (size == 0) {
      Free(udata, ptr);
      return nullptr;
    }
    Engine* e = From(udata);
    auto* block = static_cast<unsigned char*>(ptr) - kAllocHeader;
    size_t old = 0;
    std::memcpy(&old, block, sizeof(old));
    // Only the growth is charged: from 100 to 160 bytes needs 60 free under the bound. Shrinking
    // skips this test.
    if (size > old && size - old > e->heapLimit - e->heapUsed) {
      return nullptr;
    }
    auto* grown = static_cast<unsigned char*>(std::realloc(block, size + kAllocHeader));
    if (grown == nullptr) {
      return nullptr;
    }
    std::memcpy(grown, &size, sizeof(size));
    e->heapUsed = e->heapUsed - old + size;
    return grown + kAllocHeader;
  }

  // Reached only by an error outside every protected call, which this file
  // never makes; the engine must not continue after it.
  static void Fatal(void*, const char* msg) {
    CM_ERROR_TRACE("CKvoScriptHost, fatal script engine error: " << (msg ? msg : ""));
    std::abort();
  }

  // Gives one run or call a fresh timeoutMs from now. An outer deadline on the same clock can only
  // shorten it; times of two different clocks cannot be compared, so ExecTimeout tests the other
  // one separately.
  void Arm() {
    armed = true;
    expired = false;
    deadline = clock->deadline_after(std::chrono::milliseconds(timeoutMs));
    if (outerClock == clock) {
      deadline = std::min(deadline, outerDeadline);
    }
  }
  // Must come before the error of a stopped script is turned into text, since that can run code in
  // the engine, which a standing expiry would stop again.
  void Disarm() {
    armed = false;
    expired = false;
  }
};

// The clock is kept by address, so it must outlive the host.
CKvoScriptHost::CKvoScriptHost(const platform::Clock& aClock) : m_pClock(&aClock) {}

CKvoScriptHost::~CKvoScriptHost() {
  if (m_pEngine && m_pEngine->ctx) {
    StopScript();
    // Nothing may run while the heap goes: no finalizer can be set (the
    // Duktape object is gone), and the time-out stands in case one were.
    m_pEngine->armed = true;
    m_pEngine->expired = true;
    // Destroying the heap frees its blocks through Engine::Free, which updates heapUsed, so the
    // Engine object must still exist here.
    duk_destroy_heap(m_pEngine->ctx);
    m_pEngine->ctx = nullptr;
  }
  // The slot goes back after the heap is gone, so the next engine does not start while this one
  // still holds its memory. A host whose heap was never created gives back its slot here too.
  if (m_bHoldsSlot) GiveEngineSlot();
}

long CKvoScriptHost::AddRef() { return ++m_lRef; }

long CKvoScriptHost::Release() {
  // The count is kept in a local because no member may be read once the object has deleted itself.
  const long count = --m_lRef;
  if (count == 0) {
    delete this;
    return 0;
  }
  return count;
}

bool CKvoScriptHost::HasEngine() const { return m_pEngine && m_pEngine->ctx; }

// 5 once the heap exists, 1 when its globals are stripped and it is ready, 2 from the start of
// RunScript, 3 after StopScript. A failed run leaves 2 in place.
int CKvoScriptHost::GetState() const { return m_nState; }

size_t CKvoScriptHost::GetHeapBytes() const { return m_pEngine ? m_pEngine->heapUsed : 0; }

// Without an engine there is nowhere to keep the deadline and the call does nothing; the parser
// therefore keeps its own copy and sets it again in SetPacScript. The clock is kept by address.
void CKvoScriptHost::SetDeadline(const platform::Clock& aClock, platform::Clock::SteadyTime aDeadline) {
  if (!m_pEngine) {
    return;
  }
  m_pEngine->outerClock = &aClock;
  m_pEngine->outerDeadline = aDeadline;
}

// Without a wait limit from the caller, a free slot is awaited on the host's own clock for as long
// as one script may run.
long CKvoScriptHost::CreateEngine() {
  return CreateEngine(*m_pClock,
                      m_pClock->deadline_after(std::chrono::milliseconds(CmGetPacEngineLimits().exec_timeout_ms)));
}

long CKvoScriptHost::CreateEngine(const platform::Clock& aClock, platform::Clock::SteadyTime aWaitUntil) {
  if (HasEngine()) {
    return KVO_S_OK;
  }
  // A slot taken by an attempt that got no heap is still held, so another attempt on this host
  // does not count twice.
  if (!m_bHoldsSlot) {
    if (!TakeEngineSlot(aClock, aWaitUntil)) {
      CM_ERROR_TRACE_THIS("CKvoScriptHost::CreateEngine, no engine free in time (" << kMaxPacEngines
                                                                                  << " alive) hr=" << KVO_E_TIMEOUT);
      return KVO_E_TIMEOUT;
    }
    m_bHoldsSlot = true;
  }
  const CmPacEngineLimits limits = CmGetPacEngineLimits();
  auto engine = std::make_unique<Engine>();
  // The bounds are filled in before the heap is created, because creating it already allocates
  // through Alloc; with heapLimit still 0 each request would be refused.
  engine->clock = m_pClock;
  engine->hooks.exec_timeout = &Engine::ExecTimeout;
  engine->hooks.date_now = &Engine::DateNow;
  engine->heapLimit = limits.heap_limit_bytes;
  engine->timeoutMs = limits.exec_timeout_ms;
  engine->maxResult = limits.max_result_bytes;
  // The heap keeps the Engine's address as its user data for all hooks, so the object must not
  // move or go away before the heap does.
  engine->ctx = duk_create_heap(&Engine::Alloc, &Engine::Realloc, &Engine::Free, engine.get(), &Engine::Fatal);
  if (engine->ctx == nullptr) {
    CM_ERROR_TRACE_THIS("CKvoScriptHost::CreateEngine, CoCreateInstance() failed! hr=" << KVO_E_OUTOFMEMORY);
    return KVO_E_OUTOFMEMORY;
  }
  // Untrusted content: the script reaches the language and the support
  // library only. The engine's own object (finalizers, the garbage
  // collector, coroutines, byte-code) and its CBOR codec go.
  auto strip = [](duk_context* c) -> duk_ret_t {
    duk_push_global_object(c);
    duk_del_prop_string(c, -1, "Duktape");
    duk_del_prop_string(c, -1, "CBOR");
    duk_pop(c);
    return 0;
  };
  // Handed to the host before the strip, so the destructor destroys the heap if the strip fails.
  // Moving the owning pointer leaves the Engine at its address.
  m_pEngine = std::move(engine);
  m_nState = 5;
  if (SafeCall(m_pEngine->ctx, strip, 0, 1) != DUK_EXEC_SUCCESS) {
    const std::string error = PopErrorText(m_pEngine->ctx);
    CM_ERROR_TRACE_THIS("CKvoScriptHost::CreateEngine, InitNew() failed! hr=" << KVO_E_FAIL << " " << error);
    return KVO_E_FAIL;
  }
  duk_pop(m_pEngine->ctx);
  m_nState = 1;
  return KVO_S_OK;
}

// Compiles the text without running it, so a syntax error shows up here and an error of top-level
// code in RunScript. Without a text or an engine it returns 1 and queues nothing.
long CKvoScriptHost::ParseScript(const char* code) {
  if (code == nullptr || !HasEngine()) {
    return 1;
  }
  duk_context* ctx = m_pEngine->ctx;
  // Compiled functions wait in an array of the heap stash until RunScript.
  auto compile = [code](duk_context* c) -> duk_ret_t {
    duk_push_string(c, code);
    // The second string is the file name the engine gives in its error texts; duk_compile replaces
    // both strings with the compiled function.
    duk_push_string(c, "pac");
    duk_compile(c, 0);
    duk_push_heap_stash(c);
    // A missing property still pushes undefined, which is popped before the array is made. The
    // array is then duplicated, as storing it in the stash consumes one of the two references.
    if (!duk_get_prop_string(c, -1, "queue")) {
      duk_pop(c);
      duk_push_array(c);
      duk_dup_top(c);
      duk_put_prop_string(c, -3, "queue");
    }
    duk_dup(c, -3);
    // The array's length is its next free index: in SetPacScript the support library lands at 0
    // and the script at 1, the order in which RunScript calls them.
    duk_put_prop_index(c, -2, static_cast<duk_uarridx_t>(duk_get_length(c, -2)));
    duk_pop_3(c);
    return 0;
  };
  if (SafeCall(ctx, compile, 0, 1) != DUK_EXEC_SUCCESS) {
    const std::string error = PopErrorText(ctx);
    CM_ERROR_TRACE_THIS("CKvoScriptHost::ParseScript, ParseScriptText() failed!hr=" << KVO_SCRIPT_E_REPORTED << " "
                                                                                     << error);
    return KVO_SCRIPT_E_REPORTED;
  }
  duk_pop(ctx);
  return KVO_S_OK;
}

long CKvoScriptHost::RunScript() {
  if (!HasEngine()) {
    return 1;
  }
  m_nState = 2;
  duk_context* ctx = m_pEngine->ctx;
  auto run = [](duk_context* c) -> duk_ret_t {
    duk_push_heap_stash(c);
    if (!duk_get_prop_string(c, -1, "queue")) {
      // Nothing was queued, which counts as a successful run.
      duk_pop_2(c);
      return 0;
    }
    // Taken off the stash first: a failing piece leaves nothing to run later.
    duk_push_array(c);
    duk_put_prop_string(c, -3, "queue");
    const duk_size_t count = duk_get_length(c, -1);
    for (duk_size_t i = 0; i < count; ++i) {
      duk_get_prop_index(c, -1, static_cast<duk_uarridx_t>(i));
      // A throw leaves the whole lambda at once, so the pieces behind a failing one do not run.
      duk_call(c, 0);
      duk_pop(c);
    }
    duk_pop_2(c);
    return 0;
  };
  // One time limit covers all queued pieces together, the support library included.
  m_pEngine->Arm();
  const duk_int_t rc = SafeCall(ctx, run, 0, 1);
  // Read before Disarm clears it; the trace uses it to tell a time-out from an ordinary script
  // error.
  const bool expired = m_pEngine->expired;
  m_pEngine->Disarm();
  if (rc != DUK_EXEC_SUCCESS) {
    const std::string error = PopErrorText(ctx);
    CM_ERROR_TRACE_THIS("CKvoScriptHost::RunScript, SetScriptState() failed!hr=" << KVO_SCRIPT_E_REPORTED << " "
                                                                                 << (expired ? "(time limit) " : "")
                                                                                 << error);
    return KVO_SCRIPT_E_REPORTED;
  }
  duk_pop(ctx);
  return KVO_S_OK;
}

// Records the state and no more: the heap stays until the destructor destroys it.
long CKvoScriptHost::StopScript() {
  if (!HasEngine()) {
    return 1;
  }
  m_nState = 3;
  return KVO_S_OK;
}

long CKvoScriptHost::DefineData(const char* aLocalAddress, const CCmString& aMapping) {
  if (!HasEngine()) {
    return KVO_E_FAIL;
  }
  // The mapping is a bare list of entries, so the braces make it a JSON object, and an empty
  // mapping becomes an empty table. The string is built outside the protected call, because an
  // error inside would jump past its destructor; the lambda captures a reference and a pointer.
  const std::string table = "{" + aMapping + "}";
  const char* address = aLocalAddress ? aLocalAddress : "";
  auto define = [&table, address](duk_context* c) -> duk_ret_t {
    duk_push_global_object(c);
    duk_push_string(c, address);
    duk_put_prop_string(c, -2, "myIP");
    duk_push_lstring(c, table.data(), table.size());
    duk_json_decode(c, -1);
    // The engine counts arrays among objects, hence the second test. duk_type_error does not
    // return; its error comes out of SafeCall.
    if (!duk_is_object(c, -1) || duk_is_array(c, -1)) {
      duk_type_error(c, "the name table is not a list of entries");
    }
    duk_put_prop_string(c, -2, "dnsmapping");
    duk_pop(c);
    return 0;
  };
  if (SafeCall(m_pEngine->ctx, define, 0, 1) != DUK_EXEC_SUCCESS) {
    const std::string error = PopErrorText(m_pEngine->ctx);
    CM_ERROR_TRACE_THIS("CKvoScriptHost::DefineData, the name table is refused: " << error);
    return KVO_E_FAIL;
  }
  duk_pop(m_pEngine->ctx);
  return KVO_S_OK;
}

// aResult is written only when KVO_S_OK is returned. A throw gives KVO_SCRIPT_E_REPORTED, and a
// result that is no string or is too long gives KVO_E_FAIL.
long CKvoScriptHost::CallFunction(const char* aName, const char* aArg0, const char* aArg1, CCmString& aResult,
                                  int& aVariantType) {
  aVariantType = 0;
  if (!HasEngine() || aName == nullptr) {
    return KVO_E_FAIL;
  }
  duk_context* ctx = m_pEngine->ctx;
  const char* arg0 = aArg0 ? aArg0 : "";
  const char* arg1 = aArg1 ? aArg1 : "";
  auto call = [aName, arg0, arg1](duk_context* c) -> duk_ret_t {
    // A name the script has not defined pushes undefined, and calling that throws, so a missing
    // function is reported like any other script error.
    duk_get_global_string(c, aName);
    duk_push_string(c, arg0);
    duk_push_string(c, arg1);
    duk_call(c, 2);
    return 1;
  };
  m_pEngine->Arm();
  const duk_int_t rc = SafeCall(ctx, call, 0, 1);
  const bool expired = m_pEngine->expired;
  m_pEngine->Disarm();
  if (rc != DUK_EXEC_SUCCESS) {
    const std::string error = PopErrorText(ctx);
    CM_ERROR_TRACE_THIS("CKvoScriptHost::CallFunction, " << aName << " threw: " << (expired ? "(time limit) " : "")
                                                         << error);
    return KVO_SCRIPT_E_REPORTED;
  }
  aVariantType = VariantTypeOf(ctx, -1);
  long result = KVO_E_FAIL;
  if (aVariantType == 8) {
    size_t length = 0;
    // The text belongs to the value on the stack, so it is copied before the pop below. A result
    // of exactly maxResult bytes is still accepted.
    const char* text = duk_get_lstring(ctx, -1, &length);
    if (length <= m_pEngine->maxResult) {
      aResult.assign(text, length);
      result = KVO_S_OK;
    } else {
      CM_ERROR_TRACE_THIS("CKvoScriptHost::CallFunction, " << aName << " returned " << length
                                                           << " bytes, more than " << m_pEngine->maxResult);
    }
  }
  duk_pop(ctx);
  return result;
}

CKvoAutoConfigJSParser::~CKvoAutoConfigJSParser() {
  if (m_pHost) {
    m_pHost->Release();
    m_pHost = nullptr;
  }
}

// Tries once: m_bCreated is set before the attempt, so calls after a failure return -1 without
// another wait. m_bEngineWaitTimedOut tells a missing slot from other failures.
int CKvoAutoConfigJSParser::Initialize() {
  if (m_bCreated) {
    return m_pHost ? 0 : -1;
  }
  m_bCreated = 1;
  m_pHost = new CKvoScriptHost(*m_pClock);
  m_pHost->AddRef();
  const long hr = m_pWaitClock != nullptr ? m_pHost->CreateEngine(*m_pWaitClock, m_WaitUntil) : m_pHost->CreateEngine();
  if (hr != KVO_S_OK) {
    m_bEngineWaitTimedOut = hr == KVO_E_TIMEOUT;
    m_pHost->Release();
    m_pHost = nullptr;
    return -1;
  }
  return 0;
}

// May be called before or after Initialize: the values are kept for SetPacScript and also go
// straight to a host that already exists. The clock must live as long as they are in use.
void CKvoAutoConfigJSParser::SetDeadline(const platform::Clock& aClock, platform::Clock::SteadyTime aDeadline) {
  m_pDeadlineClock = &aClock;
  m_Deadline = aDeadline;
  if (m_pHost != nullptr) {
    m_pHost->SetDeadline(aClock, aDeadline);
  }
}

// Counts only when called before Initialize, which reads these values as it creates the engine.
void CKvoAutoConfigJSParser::SetEngineWait(const platform::Clock& aClock, platform::Clock::SteadyTime aWaitUntil) {
  m_pWaitClock = &aClock;
  m_WaitUntil = aWaitUntil;
}

void CKvoAutoConfigJSParser::SetLocalAddress(const CCmString& aAddress) {
  // A flag of its own, so that an empty address counts as given and is not looked up.
  m_bHaveLocalAddress = true;
  m_strLocalAddress = aAddress;
}

// Needs a successful Initialize first. Once a script has loaded, further calls return 0 and leave
// it in place, whatever text they bring; after a failure m_bLoaded stays 0.
int CKvoAutoConfigJSParser::SetPacScript(const char* script, const char* mapping) {
  if (script == nullptr || m_pHost == nullptr) {
    return -1;
  }
  if (m_bLoaded) {
    return 0;
  }
  // Set again here because SetDeadline may have been called before the host existed.
  if (m_pDeadlineClock != nullptr) {
    m_pHost->SetDeadline(*m_pDeadlineClock, m_Deadline);
  }
  // The prelude grows with what it holds; the table and the local address
  // are handed over as data, never spliced into script text.
  std::string prelude;
  for (const char* piece : kSupportLibrary) {
    prelude += piece;
    prelude += '\n';
  }
  // An address set by the caller spares a lookup of this machine's own name, which can take up to
  // name_timeout_ms.
  const CCmString address = m_bHaveLocalAddress ? m_strLocalAddress : CmPacLocalAddress(*m_pClock);
  // The data comes before the run, since the script's top-level code may already call dnsResolve
  // or myIpAddress.
  if (m_pHost->DefineData(address.c_str(), CCmString(mapping)) != KVO_S_OK) {
    return -1;
  }
  // The library goes first: the script can then use its functions while it loads, and a script
  // function of the same name replaces the library's. The first failure skips the remaining steps.
  if (m_pHost->ParseScript(prelude.c_str()) != KVO_S_OK || m_pHost->ParseScript(script) != KVO_S_OK ||
      m_pHost->RunScript() != KVO_S_OK) {
    return -1;
  }
  m_bLoaded = 1;
  return 0;
}

int CKvoAutoConfigJSParser::FindProxyFromURL(const char* host, const char* url, char** result) {
  CCmString answer;
  int variantType = 0;
  long hr = KVO_E_FAIL;
  if (m_pHost != nullptr && result != nullptr) {
    // The script's function takes the URL first and the host second, the reverse of this method's
    // own parameters.
    hr = m_pHost->CallFunction("FindProxyForURL", url, host, answer, variantType);
  }
  if (hr != KVO_S_OK) {
    CM_ERROR_TRACE("CKvoAutoConfigJSParser::FindProxyFromURL, CallFunction() failed!  hr="
                   << hr << " vt=" << variantType << " " << CutForTrace(url ? url : "") << " "
                   << CutForTrace(host ? host : "") << " this=" << static_cast<const void*>(this));
    return -1;
  }
  *result = new char[answer.size() + 1];
  // The extra byte copies the terminating zero. The array belongs to the caller, who must free it
  // with delete[]; on failure *result is not written.
  std::memcpy(*result, answer.c_str(), answer.size() + 1);
  return 0;
}

namespace {

bool ResolveIpv4(const char* name, CCmString& address) {
  const CmResolverFunctions fns = CmGetResolverFunctions();
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Without a socket type getaddrinfo may list the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (fns.getaddrinfo(name, nullptr, &hints, &list) != 0 || list == nullptr) {
    return false;
  }
  bool found = false;
  for (const addrinfo* it = list; it != nullptr && !found; it = it->ai_next) {
    if (it->ai_family == AF_INET && it->ai_addr != nullptr) {
      char text[INET_ADDRSTRLEN] = {};
      const auto* in = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) != nullptr) {
        address = text;
        found = true;
      }
    }
  }
  fns.freeaddrinfo(list);
  return found;
}

}  // namespace

CCmString CmPacLocalHostName() {
  char name[256] = {};
  // One byte less than the buffer is offered, because a name that was cut may come back without a
  // terminator; the last zero of the array then ends it.
  if (gethostname(name, sizeof(name) - 1) != 0) {
    return CCmString();
  }
  return CCmString(name);
}

// Looks up this machine's own host name with the deadline from name_timeout_ms. If there is no
// name, or it was not resolved, the loopback address stands in, so the result is not left empty
// for want of a lookup.
CCmString CmPacLocalAddress(const platform::Clock& clock) {
  const CCmString name = CmPacLocalHostName();
  if (!name.empty()) {
    std::vector<CmPacLookup> lookup(1);
    lookup[0].name = name;
    CmPacResolveNames(lookup, clock.deadline_after(std::chrono::milliseconds(CmGetPacEngineLimits().name_timeout_ms)),
                      clock);
    if (lookup[0].resolved) {
      return lookup[0].address;
    }
  }
  return CCmString("127.0.0.1");
}

long dns_resolve(const char* name, CCmString& address) {
  if (name == nullptr) {
    CM_ERROR_TRACE("dns_resolve: have no host_name: ");
    return CM_ERROR_FAILURE;
  }
  CCmString found;
  if (!ResolveIpv4(name, found)) {
    CM_WARNING_TRACE("dns_resolve: can't resolve host_name: " << CutForTrace(name) << ", will use hostname directly");
    return CM_ERROR_FAILURE;
  }
  address = found;
  return CM_OK;
}

CCmString bind_host_address(const char* host, const char* address) {
  // A name is a key of a JSON object in the table, so the few characters
  // that would end or break it are escaped; no real host name has them.
  CCmString entry = "\"";
  for (const char* p = host ? host : ""; *p != '\0'; ++p) {
    // Unsigned, so that bytes from 0x80 up do not turn negative and fall into the
    // control-character case.
    const auto ch = static_cast<unsigned char>(*p);
    // Keys are stored in lower case because dnsResolve in the support library lowers the host
    // before it looks it up.
    if (ch >= 'A' && ch <= 'Z') {
      entry += static_cast<char>(ch - 'A' + 'a');
    } else if (ch == '"' || ch == '\\') {
      entry += '\\';
      entry += static_cast<char>(ch);
    } else if (ch < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof(escaped), "\\u%04x", ch);
      entry += escaped;
    } else {
      entry += static_cast<char>(ch);
    }
  }
  entry += "\":\"";
  entry += address ? address : "";
  entry += "\"";
  return entry;
}

namespace {

// Counts the quote, colon, quote between a name and its address, which comes once in each entry.
// Inside a name bind_host_address puts a backslash before each quote, so a name cannot add to the
// count.
size_t CountEntries(const CCmString& mapping) {
  size_t count = 0;
  for (size_t at = mapping.find("\":\""); at != std::string::npos; at = mapping.find("\":\"", at + 3)) {
    ++count;
  }
  return count;
}

}  // namespace

namespace {

// The literal names of function_name's calls in text, in order and each once,
// appended to names (those already there are not added again) until names
// holds aLimit; false when a further name was left out.
bool CollectLiteralNames(const CCmString& function_name, std::string_view text, size_t aLimit,
                         std::vector<CCmString>& names) {
  // An empty name would be found at the same place again and again, and the loop would not end.
  if (function_name.empty()) {
    return true;
  }
  size_t pos = 0;
  // A plain text search, so a call inside a script comment counts as well. In dnsResolve("a.com")
  // the scan steps over the bracket, takes a.com and goes on behind the closing quote;
  // dnsResolve(host) holds no literal and is passed over.
  for (size_t at = text.find(function_name, pos); at != std::string_view::npos; at = text.find(function_name, pos)) {
    size_t i = at + function_name.size();
    bool paren = false;
    // Steps over spaces and opening brackets; a quote counts as an argument only if at least one
    // bracket came before it.
    while (i < text.size() && (text[i] == ' ' || text[i] == '(')) {
      paren = paren || text[i] == '(';
      ++i;
    }
    if (i < text.size() && text[i] == '"' && paren) {
      const size_t close = text.find('"', i + 1);
      if (close == std::string_view::npos) {
        break;
      }
      const std::string_view name = text.substr(i + 1, close - i - 1);
      pos = close + 1;
      // Tested before the limit, so repeating a known name when the list is full does not count as
      // leaving one out.
      if (std::any_of(names.begin(), names.end(), [name](const CCmString& n) { return std::string_view(n) == name; })) {
        continue;
      }
      if (names.size() >= aLimit) {
        return false;
      }
      names.emplace_back(name);
    } else if (i < text.size() && text[i] == '"') {
      pos = i + 1;
    } else {
      pos = at + function_name.size();
    }
  }
  return true;
}

}  // namespace

// Both functions fill one list, so aLimit bounds their names together and a name used by both
// appears once. A null script gives an empty list.
std::vector<CCmString> CmPacLiteralNames(const char* aScript, size_t aLimit) {
  const std::string_view text(aScript ? aScript : "");
  std::vector<CCmString> names;
  for (const char* function : {"dnsResolve", "isResolvable"}) {
    if (!CollectLiteralNames(function, text, aLimit, names)) {
      CM_WARNING_TRACE("batch_dns_resovle: " << aLimit << " names resolved for one script, the further names of "
                                             << function << " are not resolved");
      break;
    }
  }
  return names;
}

void batch_dns_resovle(const CCmString& function_name, const char* script, CCmString& mapping,
                       const platform::Clock& clock) {
  const std::string_view text(script ? script : "");
  if (function_name.empty()) {
    return;
  }
  const CmPacEngineLimits limits = CmGetPacEngineLimits();
  const size_t limit = limits.max_resolved_names;
  const size_t present = CountEntries(mapping);
  std::vector<CCmString> names;
  // Entries already in the mapping count towards the limit, so successive calls share it: with a
  // limit of 10 and 8 present, 2 more names fit. The comparison keeps the unsigned difference from
  // wrapping when the mapping is already full.
  if (!CollectLiteralNames(function_name, text, limit > present ? limit - present : 0, names)) {
    CM_WARNING_TRACE("batch_dns_resovle: " << limit << " names resolved for one script, the further names of "
                                           << function_name << " are not resolved");
  }
  std::vector<CmPacLookup> lookups(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    lookups[i].name = names[i];
  }
  // One deadline is worked out for the whole batch, not one for each name.
  CmPacResolveNames(lookups, clock.deadline_after(std::chrono::milliseconds(limits.name_timeout_ms)), clock);
  for (const CmPacLookup& lookup : lookups) {
    // An unresolved name gets no entry, so dnsResolve answers the script with an empty string and
    // isResolvable with false.
    if (!lookup.resolved) {
      CM_WARNING_TRACE("dns_resolve: can't resolve host_name: " << CutForTrace(lookup.name)
                                                                << ", will use hostname directly");
      continue;
    }
    if (!mapping.empty()) {
      mapping += ",";
    }
    mapping += bind_host_address(lookup.name.c_str(), lookup.address.c_str());
  }
}

// Appends the text to out with word replaced where it stands alone as an argument or value. With
// word ip and replacement X, "f(ip, ipx)" becomes "f(X, ipx)": the first hit follows a bracket and
// precedes a comma, the second is followed by x.
void replaceGivingString(const CCmString& word, const CCmString& replacement, const char* pScriptText,
                         CCmString& out, int mode) {
  CM_ASSERTE_RETURN_VOID(pScriptText);
  const std::string_view text(pScriptText);
  // An empty word would match everywhere without moving on, so the text is copied unchanged.
  if (word.empty()) {
    out.append(text);
    return;
  }
  auto isBlank = [](char ch) { return std::isspace(static_cast<unsigned char>(ch)) != 0; };
  size_t copy = 0;
  size_t search = 0;
  for (size_t at = text.find(word, search); at != std::string_view::npos; at = text.find(word, search)) {
    // The first test also keeps text[at - 1] from being read at position 0. The character passed
    // to strchr cannot be zero, as the text ends at its first zero, so the terminator of the set
    // cannot match.
    const bool counted = at == copy || isBlank(text[at - 1]) || std::strchr("(,;{", text[at - 1]) != nullptr;
    if (!counted) {
      // Only the search moves on; copy stays behind, so the text passed over is written with the
      // next hit or at the end.
      search = at + word.size();
      continue;
    }
    size_t j = at + word.size();
    while (j < text.size() && isBlank(text[j])) {
      ++j;
    }
    // Blanks behind the word are looked past but not consumed, since copying resumes right behind
    // the word. At the end of the text the zero matches none of the characters below, and the word
    // stays.
    const char next = j < text.size() ? text[j] : '\0';
    // A non-zero mode also replaces the word in front of an opening bracket, that is, as the name
    // of a called function; mode 0 leaves such names alone.
    const bool replace = next == ')' || next == ';' || next == ',' || (mode != 0 && next == '(');
    out.append(text.substr(copy, at - copy));
    out += replace ? replacement : word;
    copy = search = at + word.size();
  }
  out.append(text.substr(copy));
}
