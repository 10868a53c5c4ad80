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
#ifndef PLATFORM_CRASH_H_
#define PLATFORM_CRASH_H_

#include <filesystem>

namespace platform::crash {

// Called after the report was written (or could not be), before the default
// action. It runs in the crashed process: keep it small.
using AfterReport = void (*)(const char* report_path, bool written);

// Installs the handlers, writing reports to `report_file`. False when the path
// is too long or the handlers cannot be installed. A second call replaces the
// file and hook.
bool install(const std::filesystem::path& report_file, AfterReport after = nullptr);

// Writes a report of the calling thread now, as the handler does, for signal
// `signo` at `fault_address`. False when the folder is missing or the file
// cannot be written.
bool write_report(const char* path, int signo, const void* fault_address);

}  // namespace platform::crash

#endif  // PLATFORM_CRASH_H_
