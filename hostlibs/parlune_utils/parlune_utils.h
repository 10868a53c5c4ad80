// Our layer for the client's utility library: the client's default log folder.
#ifndef HOSTLIBS_PARLUNE_UTILS_PARLUNE_UTILS_H_
#define HOSTLIBS_PARLUNE_UTILS_PARLUNE_UTILS_H_

#include <functional>
#include <string>
#include <vector>

namespace parluneutils {

class FileUtils {
 public:
  // $PARLUNE_LOG_DIR when set, else <state home>/parlune/logs (<state home> is
  // $XDG_STATE_HOME or ~/.local/state); without either, "logs" in the
  // runtime folder, else a private folder made once for the process below
  // $TMPDIR or /tmp (empty when even that fails). Not created here, but for
  // the runtime and the private folder.
  static std::string getLogDirectory();
};

// Work for the UI thread: the thread that called attachUiThread (the host's
// UI thread) runs each posted function, in posting order, when it pumps its
// message queue. Posting works from any thread; false when no UI thread is
// attached or it has ended (the function is then dropped).
void attachUiThread();
bool dispatchForExecution(std::function<void()> work);
// Drops every function still waiting and forgets the UI thread (tests).
void detachUiThread();

// Text helpers: strict UTF-8 to UTF-32 (invalid input gives the empty
// string) and back, ASCII lower case, "true"/"1"/"yes"/"on" in any case as
// true (else `fallback` for an empty text, false otherwise), and the pieces
// between `separator`s (empty pieces kept).
std::wstring toWideString(const std::string& text);
std::string toString(const std::wstring& text);
std::wstring toLowercase(const std::wstring& text);
bool toBool(const std::wstring& text, bool fallback = false);
std::vector<std::wstring> split(const std::wstring& text, wchar_t separator);

}  // namespace parluneutils

#endif  // HOSTLIBS_PARLUNE_UTILS_PARLUNE_UTILS_H_
