// Log lines of the migration service: every line goes through the client's
// logger with its source position and the qualified name of the function that
// writes it. MIGRATION_LOG(DVOLOG_ERROR, "text " << value) uses the logger
// "migration"; MIGRATION_LOG_TO names another one.
#ifndef MIGRATION_SRC_IPC_LOG_H_
#define MIGRATION_SRC_IPC_LOG_H_

#include <sstream>
#include <string>

#include "hostlibs/dvologger/dvologger.h"

namespace migration::log {

inline constexpr const char* kMigrationLogger = "migration";
inline constexpr const char* kNetworkLogger = "dvo.network";

// "ns::Class::method" out of a compiler's pretty function signature.
std::string qualifiedName(const char* prettyFunction);

void write(const char* logger, int level, const char* file, int line, const char* prettyFunction,
           const std::string& text);

}  // namespace migration::log

#define MIGRATION_LOG_TO(logger, level, expr)                                                   \
  do {                                                                                          \
    if ((level) == DVOLOG_DEBUG && !DVOLog_isDebugEnabled(DVOLogger_getLogger(logger))) break;  \
    std::ostringstream migration_log_stream_;                                                   \
    migration_log_stream_ << expr;                                                              \
    ::migration::log::write(logger, level, __FILE__, __LINE__, __PRETTY_FUNCTION__,             \
                            migration_log_stream_.str());                                       \
  } while (false)

#define MIGRATION_LOG(level, expr) MIGRATION_LOG_TO(::migration::log::kMigrationLogger, level, expr)

#endif  // MIGRATION_SRC_IPC_LOG_H_
