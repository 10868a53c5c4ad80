// Invariant checks of the renderer library. They stay active in the delivered
// program: a broken invariant ends the process with the check's text, as an
// assertion would, whatever NDEBUG says.
#ifndef VELMORA_EFFECTS_SRC_CHECK_H_
#define VELMORA_EFFECTS_SRC_CHECK_H_

#include <cstdio>
#include <cstdlib>

#define VELMORA_EFFECTS_CHECK(condition)                                                            \
  do {                                                                                              \
    if (!(condition)) {                                                                             \
      std::fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", __FILE__, __LINE__, #condition);    \
      std::abort();                                                                                 \
    }                                                                                               \
  } while (false)

#endif  // VELMORA_EFFECTS_SRC_CHECK_H_
