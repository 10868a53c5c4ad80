// Turns the headset's call-control input byte into button and hook events:
// a button reports once, when released; the hook reports each change.
//
// Not thread-safe: one parser belongs to one input worker's read thread.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_INPUT_REPORT_PARSER_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_INPUT_REPORT_PARSER_H_

#include <cstdint>
#include <utility>
#include <vector>

#include "headset/devices/dci/call_control.h"
#include "headset/devices/dci/ilogger.h"

namespace ccpluginlibrary {

using InputEvent = std::pair<ulkora::dci::CallControl::Input, bool>;

class IInputReportParser {
 public:
  virtual ~IInputReportParser() = default;
  virtual std::vector<InputEvent> ParseInputReport(std::uint8_t report) = 0;
};

class CInputReportParser : public IInputReportParser {
 public:
  explicit CInputReportParser(zoduzozud::ILogger* logger) : logger_(logger) {}
  // Events of this byte in order: an on-hook first, then releases (Flash,
  // Mute, Redial, Drop), then an off-hook, which waits for a later byte when
  // this one already released a button.
  std::vector<InputEvent> ParseInputReport(std::uint8_t report) override;

 private:
  void Log(int level, const char* text);

  zoduzozud::ILogger* logger_;
  bool flash_pressed_ = false;
  bool redial_pressed_ = false;
  bool mute_pressed_ = false;
  bool drop_pressed_ = false;
  bool off_hook_ = false;
};

}  // namespace ccpluginlibrary

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_INPUT_REPORT_PARSER_H_
