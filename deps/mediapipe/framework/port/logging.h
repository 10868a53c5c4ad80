// LOG, VLOG and CHECK for the graph framework and the code written against it.
//
// Records go to one process-wide sink (stderr until one is installed). Unlike
// glog, nothing here ever aborts: LOG(FATAL) and a failed CHECK write a record
// at fatal severity and execution goes on (a test program turns such a record
// into a test failure through the fatal-record hook). A failed CHECK writes
// "Check failed: " followed by the expression text, then whatever is streamed.
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_PORT_LOGGING_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_PORT_LOGGING_H_

#include <sstream>
#include <string>
#include <string_view>

namespace mediapipe {

enum LogSeverity { INFO = 0, WARNING = 1, ERROR = 2, FATAL = 3 };

// One finished log line.
struct LogRecord {
  LogSeverity severity = INFO;
  int verbosity = 0;          // the n of VLOG(n); 0 for LOG
  const char* file = "";      // source file as compiled
  int line = 0;
  std::string function;       // qualified function name, e.g. "mediapipe::Foo::Bar"
  std::string message;        // the streamed text, no trailing newline
};

// Receives every record. Send may be called from any thread, concurrently.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Send(const LogRecord& record) = 0;
};

// Installs `sink` (not owned; nullptr restores the stderr sink) and returns
// the one installed before. The caller keeps the sink alive until it is
// replaced; records being written while it is replaced may still reach it.
LogSink* SetLogSink(LogSink* sink);

// Called with every fatal record (a failed CHECK, LOG(FATAL), a failed
// Packet::Get) after the sink has it, on the thread that wrote it. The
// product installs none, so a fatal record only goes to the sink; test
// programs install one that fails the running test. Returns the hook
// installed before (nullptr: none). Independent of SetLogSink, so a test that
// captures records does not turn the hook off.
using FatalRecordHook = void (*)(const LogRecord& record);
FatalRecordHook SetFatalRecordHook(FatalRecordHook hook);

// Highest n for which VLOG(n) writes (default 0).
void SetVLogLevel(int level);
int GetVLogLevel();

namespace logging_internal {

// Collects one record and sends it when destroyed.
class LogMessage {
 public:
  LogMessage(const char* file, int line, const char* function, LogSeverity severity, int verbosity = 0);
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  ~LogMessage();
  std::ostream& stream() { return stream_; }

 private:
  const char* file_;
  int line_;
  const char* function_;
  LogSeverity severity_;
  int verbosity_;
  std::ostringstream stream_;
};

// Makes `cond ? (void)0 : Voidify() & stream` well formed.
struct Voidify {
  void operator&(std::ostream&) {}
};

template <class A, class B>
std::string* MakeCheckOpString(const A& a, const B& b, const char* text) {
  std::ostringstream s;
  s << text << " (" << a << " vs. " << b << ") ";
  return new std::string(s.str());
}

// Holds the text of a failed CHECK_xx, or nothing when it passed.
struct CheckOpResult {
  explicit CheckOpResult(std::string* s = nullptr) : text(s) {}
  CheckOpResult(CheckOpResult&& o) noexcept : text(o.text) { o.text = nullptr; }
  ~CheckOpResult() { delete text; }
  explicit operator bool() const { return text != nullptr; }
  std::string* text;
};

#define MEDIAPIPE_DEFINE_CHECK_OP(name, op)                                          \
  template <class A, class B>                                                        \
  inline CheckOpResult name(const A& a, const B& b, const char* text) {              \
    if (a op b) return CheckOpResult();                                              \
    return CheckOpResult(MakeCheckOpString(a, b, text));                             \
  }
MEDIAPIPE_DEFINE_CHECK_OP(CheckEq, ==)
MEDIAPIPE_DEFINE_CHECK_OP(CheckNe, !=)
MEDIAPIPE_DEFINE_CHECK_OP(CheckLt, <)
MEDIAPIPE_DEFINE_CHECK_OP(CheckLe, <=)
MEDIAPIPE_DEFINE_CHECK_OP(CheckGt, >)
MEDIAPIPE_DEFINE_CHECK_OP(CheckGe, >=)
#undef MEDIAPIPE_DEFINE_CHECK_OP

}  // namespace logging_internal
}  // namespace mediapipe

#define MEDIAPIPE_LOG_MESSAGE(severity, verbosity)                                     \
  ::mediapipe::logging_internal::LogMessage(__FILE__, __LINE__, __PRETTY_FUNCTION__, \
                                            severity, verbosity)                       \
      .stream()

#define LOG(severity) MEDIAPIPE_LOG_MESSAGE(::mediapipe::severity, 0)
#define LOG_IF(severity, cond) \
  !(cond) ? (void)0 : ::mediapipe::logging_internal::Voidify() & LOG(severity)
#define VLOG_IS_ON(n) ((n) <= ::mediapipe::GetVLogLevel())
#define VLOG(n)                                                    \
  !VLOG_IS_ON(n) ? (void)0                                         \
                 : ::mediapipe::logging_internal::Voidify() &      \
                       MEDIAPIPE_LOG_MESSAGE(::mediapipe::INFO, n)

#define CHECK(cond)                                                             \
  (cond) ? (void)0                                                              \
         : ::mediapipe::logging_internal::Voidify() &                           \
               MEDIAPIPE_LOG_MESSAGE(::mediapipe::FATAL, 0) << "Check failed: " #cond " "

#define MEDIAPIPE_CHECK_OP(fn, expr_text, a, b)                                                    \
  if (auto mp_check_result = ::mediapipe::logging_internal::fn((a), (b), expr_text); !mp_check_result) \
    ;                                                                                          \
  else                                                                                         \
    MEDIAPIPE_LOG_MESSAGE(::mediapipe::FATAL, 0) << "Check failed: " << *mp_check_result.text

#define CHECK_EQ(a, b) MEDIAPIPE_CHECK_OP(CheckEq, #a " == " #b, a, b)
#define CHECK_NE(a, b) MEDIAPIPE_CHECK_OP(CheckNe, #a " != " #b, a, b)
#define CHECK_LT(a, b) MEDIAPIPE_CHECK_OP(CheckLt, #a " < " #b, a, b)
#define CHECK_LE(a, b) MEDIAPIPE_CHECK_OP(CheckLe, #a " <= " #b, a, b)
#define CHECK_GT(a, b) MEDIAPIPE_CHECK_OP(CheckGt, #a " > " #b, a, b)
#define CHECK_GE(a, b) MEDIAPIPE_CHECK_OP(CheckGe, #a " >= " #b, a, b)
#define CHECK_NOTNULL(p) (CHECK((p) != nullptr), (p))

#ifdef NDEBUG
#define DCHECK(cond) \
  while (false) CHECK(cond)
#define DCHECK_EQ(a, b) \
  while (false) CHECK_EQ(a, b)
#define DCHECK_NE(a, b) \
  while (false) CHECK_NE(a, b)
#define DCHECK_LT(a, b) \
  while (false) CHECK_LT(a, b)
#define DCHECK_LE(a, b) \
  while (false) CHECK_LE(a, b)
#define DCHECK_GT(a, b) \
  while (false) CHECK_GT(a, b)
#define DCHECK_GE(a, b) \
  while (false) CHECK_GE(a, b)
#else
#define DCHECK(cond) CHECK(cond)
#define DCHECK_EQ(a, b) CHECK_EQ(a, b)
#define DCHECK_NE(a, b) CHECK_NE(a, b)
#define DCHECK_LT(a, b) CHECK_LT(a, b)
#define DCHECK_LE(a, b) CHECK_LE(a, b)
#define DCHECK_GT(a, b) CHECK_GT(a, b)
#define DCHECK_GE(a, b) CHECK_GE(a, b)
#endif

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_PORT_LOGGING_H_
