// Crashes on purpose after installing the crash report:
//   crash_helper <report> segv|abort|throw [<library> [callbacks|through]]
// With a library, two threads hold the loader's locks when the crash comes:
// one inside dlopen of that library (whose constructor never returns), one
// inside a dl_iterate_phdr callback. With "callbacks" the handler runs in
// callback mode: <report> is the dump, and the frames go to <report>.frames.
// With "through" the library is opened after install instead, and the crash
// comes from inside it.
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include <dlfcn.h>

#include "platform/crash.h"
#include "platform/module.h"

namespace {
void after_report(const char* path, bool written) { std::fprintf(stderr, "report %s %d\n", path, written ? 1 : 0); }

int g_frames_fd = -1;

void put(const char* text) {
  if (text != nullptr && ::write(g_frames_fd, text, std::strlen(text)) < 0) return;
}

void on_frame(const platform::crash::Frame& frame) {
  put("frame ");
  put(frame.module != nullptr ? frame.module : "?");
  put(" ");
  put(frame.function != nullptr ? frame.function : "?");
  put("\n");
}

void on_end(int, bool dumped, int) { put(dumped ? "end dumped\n" : "end\n"); }

[[gnu::noinline]] void crash_here(const char* how) {
  if (std::strcmp(how, "segv") == 0) {
    volatile int* p = nullptr;
    *p = 42;
  } else if (std::strcmp(how, "abort") == 0) {
    std::abort();
  } else {
    throw std::runtime_error("unhandled");
  }
}

int g_hold[2] = {-1, -1};

void signal_and_wait() {
  const char byte = 1;
  if (::write(g_hold[1], &byte, 1) != 1) return;
  for (;;) ::pause();
}

// Returns once both threads hold their lock. The threads never end: the
// process dies with them (or leaves by _Exit when they could not start).
void hold_the_loader(const char* library, std::thread& opening, std::thread& iterating) {
  if (::pipe(g_hold) != 0) std::_Exit(66);
  ::setenv("CRASH_HELPER_HOLD_FD", std::to_string(g_hold[1]).c_str(), 1);
  char byte = 0;
  opening = std::thread([library] { ::dlopen(library, RTLD_NOW); });
  if (::read(g_hold[0], &byte, 1) != 1) std::_Exit(66);
  iterating = std::thread(
      [] { ::dl_iterate_phdr([](dl_phdr_info*, size_t, void*) { signal_and_wait(); return 0; }, nullptr); });
  if (::read(g_hold[0], &byte, 1) != 1) std::_Exit(66);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 3 || argc > 5) return 64;
  if (argc == 5 && std::strcmp(argv[4], "callbacks") == 0) {
    g_frames_fd = ::open((std::string(argv[1]) + ".frames").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    platform::crash::ReportCallbacks callbacks;
    callbacks.frame = &on_frame;
    callbacks.end = &on_end;
    if (g_frames_fd < 0 || !platform::crash::install_callbacks(callbacks, argv[1])) return 65;
  } else if (!platform::crash::install(argv[1], &after_report)) {
    return 65;
  }
  if (argc == 5 && std::strcmp(argv[4], "through") == 0) {
    static const char* how = argv[2];
    const auto library = platform::module::Library::open(argv[3]);
    if (library == nullptr) return 66;
    auto* call = reinterpret_cast<void (*)(void (*)())>(library->symbol("crash_loader_call"));
    if (call == nullptr) return 66;
    call([] { crash_here(how); });
    return 0;
  }
  std::thread opening;
  std::thread iterating;
  if (argc >= 4) hold_the_loader(argv[3], opening, iterating);
  crash_here(argv[2]);
  return 0;
}
