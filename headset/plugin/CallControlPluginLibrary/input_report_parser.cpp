/*
 * Compares each input byte with the button and hook state remembered from earlier bytes, and
 * returns the differences as events. A press only sets a flag; the release clears it and makes the
 * event.
 */
#include "headset/plugin/CallControlPluginLibrary/input_report_parser.h"

#include <string>

namespace ccpluginlibrary {

using ulkora::dci::CallControl;

void CInputReportParser::Log(int level, const char* text) {
  if (logger_ != nullptr) logger_->Log(level, text);
}

std::vector<InputEvent> CInputReportParser::ParseInputReport(std::uint8_t report) {
  if (logger_ != nullptr) logger_->Log(zoduzozud::ILogger::kDebug, "Parsing input report -> " + std::to_string(report));
  std::vector<InputEvent> events;
  struct Button {
    CallControl::Input input;
    bool* pressed;
    const char* line;
  };
  // Table order is event order, and the pointers let both loops update the member flags directly.
  const Button releases[] = {{CallControl::Flash, &flash_pressed_, "Sending Flash Event"},
                             {CallControl::Mute, &mute_pressed_, "Sending Mute Event"},
                             {CallControl::Redial, &redial_pressed_, "Sending Redial Event"},
                             {CallControl::Drop, &drop_pressed_, "Sending Drop Event"}};
  for (const Button& b : releases) {
    if (*b.pressed && (report & b.input) == 0) {
      Log(zoduzozud::ILogger::kDebug, b.line);
      *b.pressed = false;
      events.emplace_back(b.input, false);
    }
  }
  for (const Button& b : releases) {
    if (!*b.pressed && (report & b.input) != 0) *b.pressed = true;
  }
  const bool hook_bit = (report & CallControl::HookSwitch) != 0;
  if (!hook_bit && off_hook_) {
    Log(zoduzozud::ILogger::kInformation, "On Hook Event");
    off_hook_ = false;
    // Put in front of releases found above, so the hook change is handled first.
    events.insert(events.begin(), InputEvent(CallControl::HookSwitch, false));
  } else if (hook_bit && !off_hook_ && events.empty()) {
    // With a release in the same byte, off_hook_ stays false, so the next byte that has the hook
    // bit and releases nothing reports it.
    Log(zoduzozud::ILogger::kInformation, "Off Hook Event");
    off_hook_ = true;
    events.emplace_back(CallControl::HookSwitch, true);
  }
  return events;
}

}  // namespace ccpluginlibrary
