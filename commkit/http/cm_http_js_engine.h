// The PAC script engine: evaluates a proxy auto-configuration script's
// FindProxyForURL for one destination, and the text tools the PAC source uses
// to prepare a script (host names resolved in advance into a table, a few
// calls rewritten).
//
// A script is untrusted: it runs with no host binding at all, reaching only
// the language, the PAC support library, the pre-resolved table, the local
// address and the clock. Every evaluation is bounded in time and in heap
// (CmPacEngineLimits), so a script that loops, recurses or allocates without
// end fails within the bound instead of holding its caller.
//
// Thread rules: everything runs synchronously on the caller's thread; one
// CKvoScriptHost and its engine belong to one evaluation on one thread. The
// limits are read once per host and may be changed from any thread.
#ifndef COMMKIT_HTTP_CM_HTTP_JS_ENGINE_H_
#define COMMKIT_HTTP_CM_HTTP_JS_ENGINE_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_string.h"
#include "platform/clock.h"

// Result codes of the engine calls, in the values the callers compare with.
#define KVO_S_OK 0L
#define KVO_E_FAIL static_cast<long>(0x80004005L)
#define KVO_E_OUTOFMEMORY static_cast<long>(0x8007000EL)
// A script error (syntax, an exception, the time or heap bound reached).
#define KVO_SCRIPT_E_REPORTED static_cast<long>(0x80020101L)
// No engine became free before the caller's deadline.
#define KVO_E_TIMEOUT static_cast<long>(0x800705B4L)

// Engines alive at once in the process, at most: with each engine's heap
// bound (CmPacEngineLimits::heap_limit_bytes), what PAC evaluations hold at
// once is bounded whatever number of them are asked for.
constexpr size_t kMaxPacEngines = 4;
// Engines alive now (for tests).
CM_EXPORT size_t CmPacEnginesAlive();

// Bounds of one evaluation. The defaults suit any real PAC script, which
// answers within milliseconds from a few hundred kilobytes of heap.
struct CmPacEngineLimits {
  // Time each of running the script's top-level code and one FindProxyForURL
  // call may take; measured on the host's clock (the real monotonic clock
  // unless the host is given another), which a test's clock seam does not
  // stop. A PAC source's evaluation has this time for its name look-ups and
  // the wait for an engine, and as much again for the script's run and call
  // together once it has its engine.
  uint32_t exec_timeout_ms = 2000;
  // Bytes the engine's heap may hold (the support library and the engine's
  // built-ins take some 300 KiB of it).
  size_t heap_limit_bytes = 16u * 1024u * 1024u;
  // Host names looked up for one script's literals: every attempt counts,
  // one that fails too (batch_dns_resovle: per table, those already in the
  // table count); the rest are not resolved, which is traced once.
  uint32_t max_resolved_names = 16;
  // Time a name look-up may take (a script's names are looked up at once).
  // The PAC source's look-ups also end at its evaluation's time limit.
  uint32_t name_timeout_ms = 1000;
  // Longest answer FindProxyFromURL accepts.
  size_t max_result_bytes = 64u * 1024u;
};

CM_EXPORT CmPacEngineLimits CmGetPacEngineLimits();
CM_EXPORT void CmSetPacEngineLimits(const CmPacEngineLimits& aLimits);

// Owns one engine (one heap). Reference counted: starts at 0; the last
// Release stops the script and destroys the engine and the host.
class CM_EXPORT CKvoScriptHost {
 public:
  // aClock measures the time bounds of runs and calls; it must outlive the
  // host.
  explicit CKvoScriptHost(const platform::Clock& aClock = platform::Clock::real());

  long AddRef();
  long Release();

  // Makes the heap under the current limits with no host binding, and starts
  // it (initialised, then started). KVO_E_OUTOFMEMORY when no heap can be
  // made. While kMaxPacEngines engines are alive it waits for one to go, on
  // aClock until aWaitUntil (without them: on the host's clock, for the
  // time limit of a run): KVO_E_TIMEOUT when none went in time.
  long CreateEngine();
  long CreateEngine(const platform::Clock& aClock, platform::Clock::SteadyTime aWaitUntil);
  bool HasEngine() const;
  // Compiles code and queues it to run at RunScript; 1 when code is null,
  // KVO_SCRIPT_E_REPORTED on a syntax error (traced).
  long ParseScript(const char* code);
  // Runs the queued top-level code in order (connected); 1 without an engine,
  // KVO_SCRIPT_E_REPORTED when it throws or reaches a bound (traced).
  long RunScript();
  // Disconnected: nothing more runs. 1 without an engine.
  long StopScript();
  // Defines the globals myIP (text) and dnsmapping (the table's entries, read
  // as data: a table text can never become code). KVO_E_FAIL when the table
  // is not a valid list of entries.
  long DefineData(const char* aLocalAddress, const CCmString& aMapping);
  // Calls the global function aName(aArg0, aArg1); on success aResult holds
  // the returned text. KVO_SCRIPT_E_REPORTED when the call throws or reaches a
  // bound, KVO_E_FAIL when it returns anything but a string or one longer
  // than the limit. aVariantType tells what it returned, as the variant type
  // numbers the traces use (0 undefined, 1 null, 3 or 5 a number, 8 a
  // string, 9 an object, 11 a boolean).
  long CallFunction(const char* aName, const char* aArg0, const char* aArg1, CCmString& aResult,
                    int& aVariantType);

  // The engine state last set: 0 none, 5 initialised, 1 started, 2 connected,
  // 3 disconnected.
  int GetState() const;
  // Bytes the heap holds now (for tests).
  size_t GetHeapBytes() const;
  // Runs and calls from now on also end when aClock reaches aDeadline.
  void SetDeadline(const platform::Clock& aClock, platform::Clock::SteadyTime aDeadline);

  struct Engine;  // the heap and its bounds; defined in the source

 private:
  ~CKvoScriptHost();
  CKvoScriptHost(const CKvoScriptHost&) = delete;
  CKvoScriptHost& operator=(const CKvoScriptHost&) = delete;

  std::atomic<long> m_lRef{0};
  const platform::Clock* m_pClock;
  std::unique_ptr<Engine> m_pEngine;
  int m_nState = 0;
  bool m_bHoldsSlot = false;  // counts among the engines alive
};

// The evaluator the PAC source makes on its stack for one evaluation.
class CM_EXPORT CKvoAutoConfigJSParser {
 public:
  // aClock measures the time bounds of the host and the local address's
  // look-up; it must outlive the parser.
  explicit CKvoAutoConfigJSParser(const platform::Clock& aClock = platform::Clock::real()) : m_pClock(&aClock) {}
  ~CKvoAutoConfigJSParser();
  CKvoAutoConfigJSParser(const CKvoAutoConfigJSParser&) = delete;
  CKvoAutoConfigJSParser& operator=(const CKvoAutoConfigJSParser&) = delete;

  // 0, or -1 when no engine can be made (or none became free by the time
  // SetEngineWait gave). Runs once per object.
  int Initialize();
  // How long Initialize may wait for an engine: until aClock reaches aWaitUntil.
  void SetEngineWait(const platform::Clock& aClock, platform::Clock::SteadyTime aWaitUntil);
  // Initialize failed because no engine became free in time.
  bool EngineWaitTimedOut() const { return m_bEngineWaitTimedOut; }
  // Bounds the script's run and the call also by aDeadline on aClock (the
  // time limit of an evaluation that began before the parser did).
  void SetDeadline(const platform::Clock& aClock, platform::Clock::SteadyTime aDeadline);
  // Bounds the script's run and the call together by aLimit from now, on the
  // engine's clock (the one this parser was made with).
  void LimitRunAndCall(std::chrono::milliseconds aLimit) { SetDeadline(*m_pClock, m_pClock->deadline_after(aLimit)); }
  // The local address the prelude gives the script, looked up by the caller;
  // without it SetPacScript looks it up (CmPacLocalAddress).
  void SetLocalAddress(const CCmString& aAddress);
  // Loads the support library and the script (the table and the local
  // address as data), and runs the script's top-level code. 0, or -1 on the
  // first failure; 0 at once on a loaded parser.
  int SetPacScript(const char* script, const char* mapping);
  // Calls FindProxyForURL(url, host). On 0, *result is a new copy of the
  // answer text (the caller frees it with delete[]).
  int FindProxyFromURL(const char* host, const char* url, char** result);

  CKvoScriptHost* GetHost() const { return m_pHost; }

 private:
  const platform::Clock* m_pClock;
  CKvoScriptHost* m_pHost = nullptr;
  int m_bCreated = 0;
  int m_bLoaded = 0;
  const platform::Clock* m_pDeadlineClock = nullptr;
  platform::Clock::SteadyTime m_Deadline{};
  const platform::Clock* m_pWaitClock = nullptr;
  platform::Clock::SteadyTime m_WaitUntil{};
  bool m_bEngineWaitTimedOut = false;
  bool m_bHaveLocalAddress = false;
  CCmString m_strLocalAddress;
};

// The local address the prelude gives the script: this machine's host name
// resolved (IPv4) through the library's resolver functions within the name
// time-out on clock, else "127.0.0.1".
CM_EXPORT CCmString CmPacLocalAddress(const platform::Clock& clock = platform::Clock::real());
// This machine's host name; empty when it has none.
CM_EXPORT CCmString CmPacLocalHostName();
// The distinct double-quoted literal host-name arguments of the script's
// dnsResolve calls, then of its isResolvable calls (as batch_dns_resovle
// finds them), at most aLimit of them; more are traced once and dropped.
CM_EXPORT std::vector<CCmString> CmPacLiteralNames(const char* aScript, size_t aLimit);

// Resolves name (IPv4, blocking, through the library's resolver functions):
// 0 and the first address in dotted form, else 10001 and address unchanged.
CM_EXPORT long dns_resolve(const char* name, CCmString& address);
// One table entry: "host":"address" with the host lower-cased.
CM_EXPORT CCmString bind_host_address(const char* host, const char* address);
// Appends an entry to mapping for every double-quoted literal host-name
// argument of function_name in script that resolves, up to the limit of
// names per table; the names are looked up at once, within the name
// time-out on clock.
CM_EXPORT void batch_dns_resovle(const CCmString& function_name, const char* script, CCmString& mapping,
                                 const platform::Clock& clock = platform::Clock::real());
// Appends script to out with the counted occurrences of word replaced
// (mode 0: before ")", ";" or ","; any other mode also before "(").
CM_EXPORT void replaceGivingString(const CCmString& word, const CCmString& replacement, const char* script,
                                   CCmString& out, int mode);

#endif  // COMMKIT_HTTP_CM_HTTP_JS_ENGINE_H_
