// Trace lines of the networking library.
//
// A trace statement builds one line in a logstream; when the stream is
// destroyed the line goes to the client's logger "dvo.tlcpp". Lines read
// "@QIRN: " followed, by habit, by the class and method, a phrase,
// name=value pairs and " this=" with the address of the object that traces.
//
// Trace levels: 1 debug, 2 info, 4 warning, 8 error; every other value (the
// library also passes 0) is debug. They reach the logger as 4 info,
// 3 warning, 2 error and 5 debug; debug lines are handed over only while the
// logger reports debug enabled. Binding the logger never changes its level:
// the client decides what it wants to see.
//
// Assertions (CM_ASSERTE*) write "<file>:<line> Assert failed: <expr>" at
// error level and let the caller return its code; they never stop the
// program.
//
// Thread safety: logstream objects are local to one statement; the logger
// binding is made once and is safe under concurrent first use.
#ifndef COMMKIT_CORE_KVOTRACE_H_
#define COMMKIT_CORE_KVOTRACE_H_

#include <sstream>
#include <string>
#include <type_traits>

#include "commkit/core/cm_defines.h"

#define CM_TRACE_LEVEL_DEBUG 1
#define CM_TRACE_LEVEL_INFO 2
#define CM_TRACE_LEVEL_WARNING 4
#define CM_TRACE_LEVEL_ERROR 8

#define CM_TRACE_MODULE_NAME "QIRN"

// The logger's own levels.
#define CM_LOGGER_DEBUG 5
#define CM_LOGGER_INFO 4
#define CM_LOGGER_WARNING 3
#define CM_LOGGER_ERROR 2

// Hands one finished line to the logger at the logger's level (2..5). A
// debug line (5) is dropped unless the logger reports debug enabled. A
// missing logger drops the line.
CM_EXPORT void CmTraceWrite(int loggerLevel, const char* file, int line, const char* function,
                            const std::string& message);

// Whether the logger would take a line of this trace level (its threshold,
// debug included); lets the trace macros skip formatting lines it would
// drop.
CM_EXPORT bool CmTraceWouldWrite(int traceLevel);

template <class CharT>
class logstream : public std::basic_ostringstream<CharT> {
 public:
  logstream(const char* file, int line, const char* function, int level, const char* module)
      : level_(level), file_(file ? file : ""), line_(line), function_(function ? function : "") {
    static_cast<std::basic_ostream<CharT>&>(*this) << "@" << (module ? module : "") << ": ";
  }

  logstream(const logstream&) = delete;
  logstream& operator=(const logstream&) = delete;

  // Standard insertions, except that a null text pointer inserts nothing.
  template <class T>
  logstream& operator<<(const T& value) {
    std::basic_ostream<CharT>& os = *this;
    if constexpr (std::is_convertible_v<const T&, const CharT*>) {
      const CharT* text = value;
      if (text) os << text;
    } else {
      os << value;
    }
    return *this;
  }
  logstream& operator<<(std::ios_base& (*manip)(std::ios_base&)) {
    manip(*this);
    return *this;
  }

  ~logstream() override {
    const std::string message = this->str();
    if (!file_.empty() || !function_.empty()) {
      CmTraceWrite(LoggerLevel(level_), file_.c_str(), line_, function_.c_str(), message);
      return;
    }
    // A line without a source position is filed under this header.
    switch (level_) {
      case CM_TRACE_LEVEL_INFO:
        CmTraceWrite(CM_LOGGER_INFO, __FILE__, __LINE__, "logstream<char>::~logstream", message);
        break;
      case CM_TRACE_LEVEL_WARNING:
        CmTraceWrite(CM_LOGGER_WARNING, __FILE__, __LINE__, "logstream<char>::~logstream", message);
        break;
      case CM_TRACE_LEVEL_ERROR:
        CmTraceWrite(CM_LOGGER_ERROR, __FILE__, __LINE__, "logstream<char>::~logstream", message);
        break;
      default:
        CmTraceWrite(CM_LOGGER_DEBUG, __FILE__, __LINE__, "logstream<char>::~logstream", message);
        break;
    }
  }

  static int LoggerLevel(int traceLevel) {
    switch (traceLevel) {
      case CM_TRACE_LEVEL_INFO: return CM_LOGGER_INFO;
      case CM_TRACE_LEVEL_WARNING: return CM_LOGGER_WARNING;
      case CM_TRACE_LEVEL_ERROR: return CM_LOGGER_ERROR;
      default: return CM_LOGGER_DEBUG;
    }
  }

 private:
  int level_;
  std::string file_;
  int line_;
  std::string function_;
};

#define CM_TRACE_EX(level, str)                                                                      \
  do {                                                                                               \
    if (CmTraceWouldWrite(level)) {                                                                  \
      logstream<char> cm_trace_stream_(__FILE__, __LINE__, __func__, (level), CM_TRACE_MODULE_NAME); \
      cm_trace_stream_ << str;                                                                       \
    }                                                                                                \
  } while (0)

#define CM_DEBUG_TRACE(str) CM_TRACE_EX(CM_TRACE_LEVEL_DEBUG, str)
#define CM_INFO_TRACE(str) CM_TRACE_EX(CM_TRACE_LEVEL_INFO, str)
#define CM_WARNING_TRACE(str) CM_TRACE_EX(CM_TRACE_LEVEL_WARNING, str)
#define CM_ERROR_TRACE(str) CM_TRACE_EX(CM_TRACE_LEVEL_ERROR, str)

#define CM_DEBUG_TRACE_THIS(str) CM_DEBUG_TRACE(str << " this=" << static_cast<const void*>(this))
#define CM_INFO_TRACE_THIS(str) CM_INFO_TRACE(str << " this=" << static_cast<const void*>(this))
#define CM_WARNING_TRACE_THIS(str) CM_WARNING_TRACE(str << " this=" << static_cast<const void*>(this))
#define CM_ERROR_TRACE_THIS(str) CM_ERROR_TRACE(str << " this=" << static_cast<const void*>(this))

#define CM_ASSERTE(expr)                                                            \
  do {                                                                              \
    if (!(expr)) {                                                                  \
      CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: " << #expr);   \
    }                                                                               \
  } while (0)

#define CM_ASSERTE_RETURN(expr, rv)                                                 \
  do {                                                                              \
    if (!(expr)) {                                                                  \
      CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: " << #expr);   \
      return rv;                                                                    \
    }                                                                               \
  } while (0)

#define CM_ASSERTE_RETURN_VOID(expr)                                                \
  do {                                                                              \
    if (!(expr)) {                                                                  \
      CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: " << #expr);   \
      return;                                                                       \
    }                                                                               \
  } while (0)

#endif  // COMMKIT_CORE_KVOTRACE_H_
