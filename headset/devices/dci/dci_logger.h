// The plug-in's adapter from the device library's logger to the call-control
// library's sink: "[DCI] " + the formatted line in UTF-8, at the sink's level.
#ifndef HEADSET_DEVICES_DCI_DCI_LOGGER_H_
#define HEADSET_DEVICES_DCI_DCI_LOGGER_H_

#include <cstdarg>

#include "headset/devices/dci/logger.h"
#include "headset/devices/dci/ilogger.h"

namespace ulkora::dci {

class DCILogger : public Logger {
 public:
  // `sink` is not owned and must outlive the logger.
  DCILogger(zoduzozud::ILogger* sink, bool verbose) : verbosity_(verbose ? 0 : 50), sink_(sink), verbose_(verbose) {}
  void set_verbosity(int verbosity) override { verbosity_ = verbosity; }
  void trace(const wchar_t* format, ...) override;
  void debug(const wchar_t* format, ...) override;
  void info(const wchar_t* format, ...) override;
  void warning(const wchar_t* format, ...) override;
  void error(const wchar_t* format, ...) override;
  void critical(const wchar_t* format, ...) override;
  int verbosity() const { return verbosity_; }

 private:
  void forward(int sink_level, const wchar_t* format, va_list args);
  int verbosity_;
  zoduzozud::ILogger* sink_;
  bool verbose_;
};

class EmptyDCILogger : public EmptyLogger {};

// The first install wins until a removal; both run under the caller's lock.
void InstallDciLogger(zoduzozud::ILogger* sink, bool verboseDeviceLogging);
void RemoveDciLogger();

}  // namespace ulkora::dci

#endif  // HEADSET_DEVICES_DCI_DCI_LOGGER_H_
