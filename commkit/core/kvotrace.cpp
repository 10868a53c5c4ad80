#include "commkit/core/kvotrace.h"

#include "hostlibs/dvologger/dvologger.h"

namespace {

// The logger handle, fetched once. Its level stays what the client made it.
DVOLogger* TraceLogger() {
  static DVOLogger* const logger = DVOLogger_getLogger("dvo.tlcpp");
  return logger;
}

}  // namespace

void CmTraceWrite(int loggerLevel, const char* file, int line, const char* function, const std::string& message) {
  DVOLogger* logger = TraceLogger();
  if (!logger) return;
  if (loggerLevel == CM_LOGGER_DEBUG && !DVOLog_isDebugEnabled(logger)) return;
  DVOLog(logger, loggerLevel, file, line, function, message.c_str());
}

bool CmTraceWouldWrite(int traceLevel) {
  switch (traceLevel) {
    case CM_TRACE_LEVEL_INFO:
    case CM_TRACE_LEVEL_WARNING:
    case CM_TRACE_LEVEL_ERROR:
      return true;
    default: {
      DVOLogger* logger = TraceLogger();
      return logger && DVOLog_isDebugEnabled(logger);
    }
  }
}
