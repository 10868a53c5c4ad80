// Our layer for the optional outside trace library that the networking
// library loads from its own folder at run time. Its four entry points take
// a printf-style format and its arguments; this build formats the text and
// keeps it in memory for whoever inspects it (testing/records.h), and writes
// nothing else.
#ifndef HOSTLIBS_DRAVIK_DRAVIK_H_
#define HOSTLIBS_DRAVIK_DRAVIK_H_

#define DRAVIK_API __attribute__((visibility("default")))

extern "C" {
DRAVIK_API void KVODEBUGA(const char* format, ...) __attribute__((format(printf, 1, 2)));
DRAVIK_API void KVOINFOA(const char* format, ...) __attribute__((format(printf, 1, 2)));
DRAVIK_API void KVOWARNA(const char* format, ...) __attribute__((format(printf, 1, 2)));
DRAVIK_API void KVOERRORA(const char* format, ...) __attribute__((format(printf, 1, 2)));
}

#endif  // HOSTLIBS_DRAVIK_DRAVIK_H_
