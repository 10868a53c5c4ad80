// Crashes on purpose after installing the crash report:
//   crash_helper <report> segv|abort|throw [<library> [callbacks|through|cut]]
//   crash_helper <report> abort <new name> refresh
// With a library, two threads hold the loader's locks when the crash comes:
// one inside dlopen of that library (whose constructor never returns), one
// inside a dl_iterate_phdr callback. With "callbacks" the handler runs in
// callback mode: <report> is the dump, and the frames go to <report>.frames.
// With "through" the library is opened after install instead, and the crash
// comes from inside it; "cut" does the same after shortening the library's
// string table (its DT_STRSZ) to end inside the name "crash_loader_call".
// With "refresh" (callback mode) the first frame's callback moves the
// program's own file to <new name> and takes the module list again twice,
// as other threads could while the handler runs; the end line says whether
// the first frame's module name still reads as it did ("first kept").
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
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

const char* g_moved_to = nullptr;
const char* g_first_module = nullptr;
char g_first_module_text[4096];

void on_frame_then_refresh(const platform::crash::Frame& frame) {
  on_frame(frame);
  if (g_first_module != nullptr || frame.module == nullptr) return;
  g_first_module = frame.module;
  std::snprintf(g_first_module_text, sizeof g_first_module_text, "%s", frame.module);
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return;
  self[n] = '\0';
  if (std::rename(self, g_moved_to) != 0) return;
  platform::crash::refresh_modules();
  platform::crash::refresh_modules();
}

void on_end_after_refresh(int signo, bool dumped, int error) {
  put(g_first_module != nullptr && std::strcmp(g_first_module, g_first_module_text) == 0 ? "first kept\n"
                                                                                          : "first changed\n");
  on_end(signo, dumped, error);
}

// Sets the DT_STRSZ of the loaded `library` so that its string table ends
// five bytes into "crash_loader_call"; false when that cannot be done.
bool cut_string_table(const char* library) {
  struct Search {
    const char* library;
    bool done = false;
  } search{library};
  ::dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        if (info->dlpi_name == nullptr || std::strcmp(info->dlpi_name, s->library) != 0) return 0;
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          if (info->dlpi_phdr[i].p_type != PT_DYNAMIC) continue;
          auto* dynamic = reinterpret_cast<ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
          const char* strings = nullptr;
          ElfW(Dyn)* size = nullptr;
          for (ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
            if (d->d_tag == DT_STRTAB) strings = reinterpret_cast<const char*>(d->d_un.d_ptr);
            if (d->d_tag == DT_STRSZ) size = d;
          }
          if (strings == nullptr || size == nullptr) return 1;
          const char* name = static_cast<const char*>(
              ::memmem(strings, size->d_un.d_val, "crash_loader_call", sizeof "crash_loader_call"));
          if (name == nullptr) return 1;
          const long page = ::sysconf(_SC_PAGESIZE);
          void* at = reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(size) & ~(page - 1));
          if (::mprotect(at, static_cast<size_t>(page) * 2, PROT_READ | PROT_WRITE) != 0) return 1;
          size->d_un.d_val = static_cast<ElfW(Xword)>(name - strings) + 5;
          s->done = true;
          return 1;
        }
        return 1;
      },
      &search);
  return search.done;
}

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
  const std::string mode = argc == 5 ? argv[4] : "";
  if (mode == "callbacks" || mode == "refresh") {
    g_frames_fd = ::open((std::string(argv[1]) + ".frames").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    platform::crash::ReportCallbacks callbacks;
    callbacks.frame = mode == "refresh" ? &on_frame_then_refresh : &on_frame;
    callbacks.end = mode == "refresh" ? &on_end_after_refresh : &on_end;
    g_moved_to = argv[3];
    if (g_frames_fd < 0 || !platform::crash::install_callbacks(callbacks, argv[1])) return 65;
    if (mode == "refresh") crash_here(argv[2]);
  } else if (!platform::crash::install(argv[1], &after_report)) {
    return 65;
  }
  if (mode == "through" || mode == "cut") {
    static const char* how = argv[2];
    const auto library = platform::module::Library::open(argv[3]);
    if (library == nullptr) return 66;
    if (mode == "cut") {
      if (!cut_string_table(argv[3])) return 67;
      platform::crash::refresh_modules();
    }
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
