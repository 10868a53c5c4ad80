// The records of the helper and of the controller log adapter: one
// process-wide dvologger logger, "VelmoraVbgHelper", fetched by the first
// helper constructed and kept for the life of the process.
#ifndef LIBBACKDROP_HELPER_LOG_H_
#define LIBBACKDROP_HELPER_LOG_H_

#include <string>

#include "hostlibs/dvologger/dvologger.h"

namespace backdrop {

inline constexpr int kLogError = DVOLOG_ERROR;
inline constexpr int kLogInfo = DVOLOG_INFO;
inline constexpr int kLogDebug = DVOLOG_DEBUG;

// Null until the first helper fetched it; never cleared afterwards.
DVOLogger* helper_logger();
// Fetches the logger once; true when this call was the one that fetched it.
bool fetch_helper_logger();
bool helper_debug_enabled();
// One record on the helper's logger (dropped while there is none).
void helper_log(int level, const char* file, int line, const char* function, const std::string& text);

}  // namespace backdrop

#define VBG_LOG(level, function, text) ::backdrop::helper_log((level), __FILE__, __LINE__, (function), (text))

#endif  // LIBBACKDROP_HELPER_LOG_H_
