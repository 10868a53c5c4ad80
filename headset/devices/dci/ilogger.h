// The call-control library's log sink. The plug-in shell implements it and
// passes it in; the library and the device library's adapter write finished
// UTF-8 lines to it. It lives with the device library, the lower of the two,
// so that the adapter (dci_logger.h) can name it. Implementations must accept
// calls from several threads at once; the library never owns a sink.
#ifndef HEADSET_DEVICES_DCI_ILOGGER_H_
#define HEADSET_DEVICES_DCI_ILOGGER_H_

#include <string>

namespace zoduzozud {

class ILogger {
 public:
  enum Level : int { kWarning = 0, kInformation = 1, kDebug = 2, kError = 3 };

  virtual ~ILogger() = default;
  // `text` is data, never a format.
  virtual void Log(int level, const std::string& text) = 0;
};

}  // namespace zoduzozud

#endif  // HEADSET_DEVICES_DCI_ILOGGER_H_
