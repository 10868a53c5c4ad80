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
  DVOLogger* logger = TraceLogger();
  if (!logger) return false;
  // The logger's own threshold, asked before the line is built: most lines
  // of a busy connection are info lines that a client at warning level
  // would only format and throw away.
  if (DVOLog_isDebugEnabled(logger)) return true;
  switch (traceLevel) {
    case CM_TRACE_LEVEL_INFO: return CM_LOGGER_INFO <= DVOLog_getLevel(logger);
    case CM_TRACE_LEVEL_WARNING: return CM_LOGGER_WARNING <= DVOLog_getLevel(logger);
    case CM_TRACE_LEVEL_ERROR: return CM_LOGGER_ERROR <= DVOLog_getLevel(logger);
    default: return false;
  }
}
