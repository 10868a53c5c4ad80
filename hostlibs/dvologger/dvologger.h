// Our layer for the client's logger library.
//
// Loggers are fetched by name and live for the process. A record passes the
// logger, a level (5 debug, 4 info, 3 warning, 2 error; lower is more severe),
// the source file and line, the function name and the message. A record is
// written when its level is at or below the logger's threshold.
//
// Output: the file named by DVOLOG_FILE when set, else the file given to
// DVOLogger_initialize, else stderr. Threshold: DVOLOG_LEVEL (a number 2..5,
// default 4) unless a logger's own level was set with DVOLog_setLevel.
// While a testing::Capture is alive (testing/capture.h), records go to it
// instead of the output and every level is enabled.
//
// All functions are thread-safe.
#ifndef HOSTLIBS_DVOLOGGER_DVOLOGGER_H_
#define HOSTLIBS_DVOLOGGER_DVOLOGGER_H_

#include <memory>
#include <string>

#define DVOLOG_API __attribute__((visibility("default")))

extern "C" {

typedef struct DVOLogger DVOLogger;

enum DVOLogLevel { DVOLOG_ERROR = 2, DVOLOG_WARNING = 3, DVOLOG_INFO = 4, DVOLOG_DEBUG = 5 };

// The logger of that name, created on first use. Never null for a non-null name.
DVOLOG_API DVOLogger* DVOLogger_getLogger(const char* name);

// Writes one record. Null texts are taken as empty; a null logger drops the record.
DVOLOG_API void DVOLog(DVOLogger* logger, int level, const char* file, int line, const char* function,
                       const char* message);

// Non-zero when a level 5 record of this logger would be written.
DVOLOG_API int DVOLog_isDebugEnabled(DVOLogger* logger);

// Sets this logger's threshold (2..5), overriding DVOLOG_LEVEL.
DVOLOG_API void DVOLog_setLevel(DVOLogger* logger, int level);
DVOLOG_API int DVOLog_getLevel(DVOLogger* logger);

// Makes `path` the output file unless DVOLOG_FILE is set. A later call switches files.
DVOLOG_API void DVOLogger_initialize(const char* path);

}  // extern "C"

namespace DVO::dvologger {

// Settings of a log file: path, maximum size of one file in MiB, number of
// rotated files kept, how many records may wait before a flush, and the begin
// and end markers written when a controller opens and closes the file.
class DVOLOG_API Configuration {
 public:
  Configuration(std::string path, unsigned maxFileSizeMb, unsigned maxFiles, unsigned flushEveryRecords,
                std::string beginMarker, std::string endMarker);

  const std::string& path() const { return path_; }
  unsigned maxFileSizeMb() const { return maxFileSizeMb_; }
  unsigned maxFiles() const { return maxFiles_; }
  unsigned flushEveryRecords() const { return flushEveryRecords_; }
  const std::string& beginMarker() const { return beginMarker_; }
  const std::string& endMarker() const { return endMarker_; }

 private:
  std::string path_;
  unsigned maxFileSizeMb_;
  unsigned maxFiles_;
  unsigned flushEveryRecords_;
  std::string beginMarker_;
  std::string endMarker_;
};

// Writes records to the file of a Configuration (rotating by size). Records
// also reach an active testing::Capture.
class DVOLOG_API LogController {
 public:
  explicit LogController(std::shared_ptr<Configuration> configuration);
  ~LogController();
  LogController(const LogController&) = delete;
  LogController& operator=(const LogController&) = delete;

  void log(const std::string& loggerName, int level, const char* file, int line, const char* function,
           const std::string& message);
  void flush();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace DVO::dvologger

#endif  // HOSTLIBS_DVOLOGGER_DVOLOGGER_H_
