// Crash reports: on SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT (and on
// std::terminate) a small report is written to the installed file, then the
// signal is raised again with its default action, so the process still ends
// as it would have.
//
// The report holds the signal, the faulting address, the crashing thread, its
// stack frames (address, module and symbol) and the list of loaded modules;
// never memory contents. The file is created anew with mode 0600, and only
// when its folder exists. It is built in pre-allocated buffers.
//
// The handler runs on an alternate stack for the thread that called install
// (so a stack overflow there is still reported); other threads use their own
// stack.
//
// The handler walks the stack with the C library's backtrace() and names the
// frames from a module table taken beforehand, so it never waits for the
// loader's lock, which another thread may hold at the crash. backtrace()
// itself takes no loader lock only because the unwinder finds each frame's
// unwind tables through _dl_find_object (glibc 2.35 and later, with gcc 12's
// libgcc and later); the build checks both when it is configured.
#ifndef PLATFORM_CRASH_H_
#define PLATFORM_CRASH_H_

#include <cstdint>
#include <filesystem>

namespace platform::crash {

// Called after the report was written (or could not be), before the default
// action. It runs in the crashed process: keep it small.
using AfterReport = void (*)(const char* report_path, bool written);

// Installs the handlers, writing reports to `report_file`. False when the path
// is too long or the handlers cannot be installed. A second call replaces the
// file and hook.
bool install(const std::filesystem::path& report_file, AfterReport after = nullptr);

// Takes the list of loaded modules again, for the names of frames in
// libraries loaded or unloaded since install (platform::module::Library
// calls it after each dlopen and dlclose). The handler itself never asks the
// loader: its lock may be held by another thread when the crash comes.
// Nothing before install, and nothing once a handler runs: the table it
// reads stays as it was.
void refresh_modules();

// Writes a report of the calling thread now, as the handler does, for signal
// `signo` at `fault_address`. False when the folder is missing or the file
// cannot be written. Not from a signal handler: it waits for a refresh of
// the module list that runs meanwhile.
bool write_report(const char* path, int signo, const void* fault_address);

// Reports written by the component itself: the handler hands it the frames
// of the crashed thread and writes only the dump file. All three callbacks
// run in the crashed process, on the crashed thread, one after the other;
// other threads keep running meanwhile.
struct Frame {
  std::uintptr_t address = 0;
  const char* module = nullptr;    // the mapped file; nullptr when unknown
  const char* function = nullptr;  // as the symbol tables spell it (not demangled); nullptr when unknown
  const char* file = nullptr;      // source file; nullptr without line information
  int line = 0;                    // > 0 when file is set
};

struct ReportCallbacks {
  void (*begin)(int signo) = nullptr;          // before the walk
  void (*frame)(const Frame& frame) = nullptr;  // every frame, innermost first
  // After the walk and the dump; `dump_error` is the errno of a dump that
  // could not be written (0 when it was, or when no dump file was given).
  void (*end)(int signo, bool dump_written, int dump_error) = nullptr;
};

// Installs the handlers (the same signals, alternate stack and terminate
// handler as install) in callback mode: on a crash, begin, the frames, the
// dump at `dump_file` (none when empty), end, then the default action. False
// when the path is too long or the handlers cannot be installed. Replaces an
// earlier install of either kind.
bool install_callbacks(const ReportCallbacks& callbacks, const std::filesystem::path& dump_file);

// The dump file: a text header (signal, fault address, process, thread, the
// general registers when the context is given), "/proc/self/maps", then
// "stack: <address> <count>" and that many raw bytes of the thread's stack
// from its stack pointer up (at most 64 KiB, within the stack's mapping).
// The file is created anew with mode 0600. Returns 0, or the errno of the
// failure. `ucontext` is the handler's third argument (may be nullptr).
int write_dump(const char* path, int signo, const void* fault_address, const void* ucontext);

}  // namespace platform::crash

#endif  // PLATFORM_CRASH_H_
