/*
 * Formats the messages of four printf-style entry points and appends them, prefixed with their
 * level, to one list in memory. The DravikTesting functions read and clear that list under the
 * same mutex.
 */
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/no_destructor.h"
#include "hostlibs/dravik/testing/records.h"

namespace {

std::mutex& Mutex() {
  static parlune::NoDestructor<std::mutex> m;
  return *m;
}
// Callers hold Mutex() for as long as they use the returned reference.
std::vector<std::string>& Records() {
  static parlune::NoDestructor<std::vector<std::string>> r;
  return *r;
}

void Keep(const char* level, const char* format, va_list args) {
  // Longer text is cut to 4095 characters plus the terminator. Formatting happens before the lock,
  // so threads wait only for the append.
  char text[4096];
  std::vsnprintf(text, sizeof(text), format ? format : "", args);
  std::lock_guard<std::mutex> lock(Mutex());
  // Once 100000 records are held, new ones are dropped and the earliest stay.
  if (Records().size() < 100000) Records().push_back(std::string(level) + ":" + text);
}

}  // namespace

extern "C" {

void KVODEBUGA(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Keep("DEBUG", format, args);
  va_end(args);
}

void KVOINFOA(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Keep("INFO", format, args);
  va_end(args);
}

void KVOWARNA(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Keep("WARN", format, args);
  va_end(args);
}

void KVOERRORA(const char* format, ...) {
  va_list args;
  va_start(args, format);
  Keep("ERROR", format, args);
  va_end(args);
}

int DravikTesting_Count() {
  std::lock_guard<std::mutex> lock(Mutex());
  return static_cast<int>(Records().size());
}

int DravikTesting_Get(int index, char* out, int size) {
  std::lock_guard<std::mutex> lock(Mutex());
  // Indexes start at 0. A record cut to fit out still returns 1.
  if (index < 0 || index >= static_cast<int>(Records().size()) || !out || size <= 0) return 0;
  std::snprintf(out, static_cast<size_t>(size), "%s", Records()[index].c_str());
  return 1;
}

void DravikTesting_Clear() {
  std::lock_guard<std::mutex> lock(Mutex());
  Records().clear();
}

}  // extern "C"
