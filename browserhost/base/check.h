// Failed preconditions: the check's text goes to the debugger output after
// "CHECK failure: ", and the operation returns without effect.
#ifndef BROWSERHOST_BASE_CHECK_H_
#define BROWSERHOST_BASE_CHECK_H_

namespace base {
void ReportFailedCheck(const char* text);
}  // namespace base

// Returns `result` (nothing for a void function) when `condition` is false.
#define BH_CHECK_RETURN(condition, text, ...)  \
  do {                                          \
    if (!(condition)) {                         \
      ::base::ReportFailedCheck(text);          \
      return __VA_ARGS__;                       \
    }                                           \
  } while (false)

#endif  // BROWSERHOST_BASE_CHECK_H_
