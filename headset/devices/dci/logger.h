// The device library's logger: one process-wide object, read at every call,
// that starts as a do-nothing logger. Formats are Windows wide printf formats
// ("%s" a wide string, "%S" a narrow one).
#ifndef HEADSET_DEVICES_DCI_LOGGER_H_
#define HEADSET_DEVICES_DCI_LOGGER_H_

namespace ulkora::dci {

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void set_verbosity(int verbosity) = 0;
  virtual void trace(const wchar_t* format, ...) = 0;     // level 1
  virtual void debug(const wchar_t* format, ...) = 0;     // level 5
  virtual void info(const wchar_t* format, ...) = 0;      // level 10
  virtual void warning(const wchar_t* format, ...) = 0;   // level 50
  virtual void error(const wchar_t* format, ...) = 0;     // level 100
  virtual void critical(const wchar_t* format, ...) = 0;  // level 500
};

class EmptyLogger : public Logger {
 public:
  void set_verbosity(int) override {}
  void trace(const wchar_t*, ...) override {}
  void debug(const wchar_t*, ...) override {}
  void info(const wchar_t*, ...) override {}
  void warning(const wchar_t*, ...) override {}
  void error(const wchar_t*, ...) override {}
  void critical(const wchar_t*, ...) override {}
};

// The global logger. Installing and removing are not synchronised with
// logging: whoever swaps it does so while no library object is alive.
Logger& logger();
void set_logger(Logger* logger);

}  // namespace ulkora::dci

#endif  // HEADSET_DEVICES_DCI_LOGGER_H_
