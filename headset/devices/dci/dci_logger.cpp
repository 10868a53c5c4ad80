/*
 * Turns the device library's printf-style wide log calls into UTF-8 lines for an ILogger sink. The
 * level methods gather their variable arguments and hand them to forward, which formats and
 * converts the text and sends one line. InstallDciLogger creates the adapter and makes it current
 * through set_logger; RemoveDciLogger undoes this.
 */
#include "headset/devices/dci/dci_logger.h"

#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "platform/text.h"

namespace ulkora::dci {

namespace {
constexpr std::size_t kLineCapacity = 512;  // wide characters, terminator included

// Owns the installed adapter, while set_logger is given a raw pointer to it. Null means that
// nothing is installed.
std::unique_ptr<DCILogger> g_installed;
EmptyDCILogger g_empty_dci;
}  // namespace

void DCILogger::forward(int sink_level, const wchar_t* format, va_list args) {
  if (sink_ == nullptr) return;
  std::string line = "[DCI] ";
  const std::wstring rewritten = platform::text::rewrite_windows_wide_format(format != nullptr ? format : L"");
  wchar_t buffer[kLineCapacity];
  va_list copy;
  // The first vswprintf uses up args, so the second attempt needs a list of its own.
  va_copy(copy, args);
  const int n = std::vswprintf(buffer, kLineCapacity, rewritten.c_str(), args);
  bool encoding_error = false;
  if (n < 0) {
    // vswprintf answers -1 both for a line that does not fit and for one it
    // cannot format; a larger buffer tells the two apart.
    std::vector<wchar_t> large(1 << 16);
    encoding_error = std::vswprintf(large.data(), large.size(), rewritten.c_str(), copy) < 0;
  }
  va_end(copy);
  if (n > 0) {
    line += platform::text::wide_to_utf8_replacing(std::wstring_view(buffer, static_cast<std::size_t>(n)));
    sink_->Log(sink_level, line);
    return;
  }
  // The text from the larger buffer is not sent; it only selects the notice. A line of 600
  // characters fails at 512, succeeds at 65536 and is reported as too long.
  line += encoding_error ? "Message encoding error" : "Message exceeds length limit";
  sink_->Log(zoduzozud::ILogger::kError, line);
}

// Expands inside each variadic method because va_start must run in the function that has the
// ellipsis. It relies on the last named parameter being called format.
#define DCI_FORWARD(level)          \
  va_list args;                     \
  va_start(args, format);           \
  forward(level, format, args);     \
  va_end(args)

void DCILogger::trace(const wchar_t* format, ...) { DCI_FORWARD(zoduzozud::ILogger::kInformation); }
void DCILogger::debug(const wchar_t* format, ...) { DCI_FORWARD(zoduzozud::ILogger::kDebug); }
void DCILogger::info(const wchar_t* format, ...) { DCI_FORWARD(zoduzozud::ILogger::kInformation); }
void DCILogger::warning(const wchar_t* format, ...) { DCI_FORWARD(zoduzozud::ILogger::kWarning); }
void DCILogger::error(const wchar_t* format, ...) { DCI_FORWARD(zoduzozud::ILogger::kError); }
void DCILogger::critical(const wchar_t* format, ...) { DCI_FORWARD(zoduzozud::ILogger::kError); }

#undef DCI_FORWARD

void InstallDciLogger(zoduzozud::ILogger* sink, bool verboseDeviceLogging) {
  if (g_installed != nullptr) return;
  g_installed = std::make_unique<DCILogger>(sink, verboseDeviceLogging);
  set_logger(g_installed.get());
}

void RemoveDciLogger() {
  if (g_installed == nullptr) return;
  // The empty logger must take over before the reset, or the current logger would point to a
  // destroyed object.
  set_logger(&g_empty_dci);
  g_installed.reset();
}

}  // namespace ulkora::dci
