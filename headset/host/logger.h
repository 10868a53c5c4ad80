// The host's one logger: sets the client's logger library up on first use
// (log file "zad.log" in the "zad" sub-folder of the client's log folder) and
// writes every line of the host through it.
#ifndef HEADSET_HOST_LOGGER_H_
#define HEADSET_HOST_LOGGER_H_

#include <memory>
#include <sstream>
#include <string>

namespace DVO::dvologger {
class LogController;
}

class CSHPLogger {
 public:
  // The first call creates the logger and sets the library up; it is made on
  // the main thread before any other thread exists.
  static std::shared_ptr<CSHPLogger> GetInstance();

  void Init();
  // The client's log folder: "ParluneLogDirectory" of the bootstrap property
  // file when present and not empty, else the client's default log folder.
  static std::string GetLogDirectory();

  void log(int level, const char* file, int line, const char* function, const std::string& message);
  void flush();

 private:
  std::shared_ptr<DVO::dvologger::LogController> controller_;
  unsigned fileSettings_[3] = {10, 5, 1};
};

// Writes one line at debug level: ZAD_LOG("CDataRouter::DoRead", "datarouter", "text " << value);
#define ZAD_LOG_AT(level, function, source, expr)                                                 \
  do {                                                                                            \
    std::ostringstream zad_log_stream_;                                                           \
    zad_log_stream_ << expr;                                                                      \
    CSHPLogger::GetInstance()->log(level, "headsethost/src/" source, __LINE__, function,         \
                                   zad_log_stream_.str());                                        \
  } while (false)
#define ZAD_LOG(function, source, expr) ZAD_LOG_AT(5, function, source, expr)

#endif  // HEADSET_HOST_LOGGER_H_
