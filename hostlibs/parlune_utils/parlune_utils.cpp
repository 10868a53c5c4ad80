/*
 * Picks a log directory, runs queued functions on the thread that owns a dispatch window, and
 * converts and splits text. attachUiThread must come before dispatchForExecution, which returns
 * false while there is no window. Each accepted function is paired with one posted message, and
 * the window procedure takes one function off the shared queue per message.
 */
#include "hostlibs/parlune_utils/parlune_utils.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/runtime_dir.h"

namespace parluneutils {

std::string FileUtils::getLogDirectory() {
  // The first variable that is set and not empty wins; the path is returned as it is, without
  // creating the folder.
  if (const char* dir = std::getenv("PARLUNE_LOG_DIR"); dir && *dir) return dir;
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg) return std::string(xdg) + "/parlune/logs";
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.local/state/parlune/logs";
  // Never a fixed folder in /tmp, which another user could make first.
  std::error_code ec;
  const std::filesystem::path runtime = platform::runtime_dir(ec);
  if (!ec) return (runtime / "logs").string();
  // Made once and kept, so later calls that get this far return the same folder. If making it
  // failed, the empty string is kept as well.
  static const std::string own = [] {
    std::error_code made;
    const std::filesystem::path dir = platform::make_private_temp_dir("parlune-logs-", made);
    return made ? std::string() : dir.string();
  }();
  return own;
}

}  // namespace parluneutils

#include <deque>
#include <utility>
#include <mutex>

#include "platform/no_destructor.h"
#include "platform/text.h"
#include "platform/window.h"

namespace parluneutils {
namespace {

constexpr std::uint32_t kRunWork = platform::window::WM_APP + 0x31;

struct Dispatcher {
  std::mutex mutex;
  platform::window::Handle window = 0;       // guarded by mutex
  std::deque<std::function<void()>> work;    // guarded by mutex
};

Dispatcher& dispatcher() {
  static parlune::NoDestructor<Dispatcher> d;
  return *d;
}

platform::window::LResult dispatchProc(platform::window::Handle window, std::uint32_t message,
                                       platform::window::WParam wparam, platform::window::LParam lparam) {
  if (message != kRunWork) return platform::window::def_window_proc(window, message, wparam, lparam);
  std::function<void()> next;
  {
    std::lock_guard<std::mutex> lock(dispatcher().mutex);
    if (dispatcher().work.empty()) return 0;
    next = std::move(dispatcher().work.front());
    dispatcher().work.pop_front();
  }
  // Runs after the lock is released, so the function may itself call dispatchForExecution without
  // deadlocking.
  if (next) next();
  return 0;
}

}  // namespace

void attachUiThread() {
  static const bool registered = [] {
    platform::window::WindowClass windowClass;
    windowClass.name = "ParluneUtilsDispatch";
    windowClass.procedure = &dispatchProc;
    return platform::window::register_class(windowClass);
  }();
  if (!registered) return;
  Dispatcher& d = dispatcher();
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    // A live window is kept, so a repeated call does nothing; a handle whose window is gone is
    // replaced.
    if (d.window != 0 && platform::window::is_window(d.window)) return;
  }
  platform::window::Handle window = platform::window::create_window("ParluneUtilsDispatch");
  std::lock_guard<std::mutex> lock(d.mutex);
  d.window = window;
}

void detachUiThread() {
  Dispatcher& d = dispatcher();
  platform::window::Handle window;
  // Declared outside the locked block so that the functions, which are dropped without being run,
  // are destroyed after the mutex is free. A destructor that dispatches again would otherwise
  // deadlock.
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard<std::mutex> lock(d.mutex);
    window = std::exchange(d.window, 0);
    dropped.swap(d.work);
  }
  if (window != 0) platform::window::destroy_window(window);
}

bool dispatchForExecution(std::function<void()> work) {
  Dispatcher& d = dispatcher();
  std::lock_guard<std::mutex> lock(d.mutex);
  if (d.window == 0) return false;
  // One wake message per function: the queue keeps their order.
  if (!platform::window::post_message(d.window, kRunWork, 0, 0)) return false;
  // Pushing after the post is sound because the lock is still held: dispatchProc needs it before
  // it looks at the queue. A failed post thus leaves nothing queued.
  d.work.push_back(std::move(work));
  return true;
}

// Text that cannot be converted gives an empty string, the same as empty input; toString does
// likewise.
std::wstring toWideString(const std::string& text) { return platform::text::utf8_to_wide(text).value_or(std::wstring()); }

std::string toString(const std::wstring& text) { return platform::text::wide_to_utf8(text).value_or(std::string()); }

std::wstring toLowercase(const std::wstring& text) {
  std::wstring lower = text;
  for (wchar_t& c : lower) {
    // Changes only A to Z, whatever the locale; other letters stay as they are.
    if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return lower;
}

bool toBool(const std::wstring& text, bool fallback) {
  if (text.empty()) return fallback;
  std::wstring lower = toLowercase(text);
  // Text that is not empty never yields the fallback: "Yes" is true, while "off", "2" and " true"
  // with its leading space are false.
  return lower == L"true" || lower == L"1" || lower == L"yes" || lower == L"on";
}

std::vector<std::wstring> split(const std::wstring& text, wchar_t separator) {
  std::vector<std::wstring> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(separator, start);
    // Empty pieces are kept: "a,,b" gives "a", "" and "b", "a," ends with an empty piece, and
    // empty text gives one empty piece.
    pieces.push_back(text.substr(start, at == std::wstring::npos ? std::wstring::npos : at - start));
    if (at == std::wstring::npos) break;
    start = at + 1;
  }
  return pieces;
}

}  // namespace parluneutils
