#include "platform/crash.h"

#include <backtrace.h>
#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <ucontext.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "platform/unique_fd.h"

namespace platform::crash {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kPathMax = 4096;
constexpr int kMaxFrames = 64;

char g_path[kPathMax];
std::atomic<AfterReport> g_after{nullptr};
std::atomic<bool> g_in_handler{false};
// Room for the symbol and line look-ups of the callback mode too.
alignas(16) char g_alt_stack[256 * 1024];

// Callback mode (install_callbacks); the callbacks are set before the
// handlers and only read afterwards.
std::atomic<bool> g_callback_mode{false};
ReportCallbacks g_callbacks;
char g_dump_path[kPathMax];
backtrace_state* g_backtrace = nullptr;

// Appends to a fixed buffer; the report is written in pieces as it fills.
class Writer {
 public:
  explicit Writer(int fd) : fd_(fd) {}
  ~Writer() { flush(); }
  void text(const char* s) {
    while (*s) put(*s++);
  }
  void text(const char* s, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) put(s[i]);
  }
  void dec(long long v) {
    if (v < 0) {
      put('-');
      v = -v;
    }
    char digits[24];
    int n = 0;
    do {
      digits[n++] = static_cast<char>('0' + v % 10);
      v /= 10;
    } while (v > 0);
    while (n > 0) put(digits[--n]);
  }
  void hex(std::uintptr_t v) {
    text("0x");
    char digits[20];
    int n = 0;
    do {
      digits[n++] = "0123456789abcdef"[v & 15];
      v >>= 4;
    } while (v > 0);
    while (n > 0) put(digits[--n]);
  }
  void flush() {
    std::size_t off = 0;
    while (off < len_) {
      const ssize_t w = ::write(fd_, buf_ + off, len_ - off);
      if (w <= 0) break;
      off += static_cast<std::size_t>(w);
    }
    len_ = 0;
  }

 private:
  void put(char c) {
    if (len_ == sizeof buf_) flush();
    buf_[len_++] = c;
  }
  int fd_;
  char buf_[2048];
  std::size_t len_ = 0;
};

const char* signal_name(int signo) {
  switch (signo) {
    case SIGSEGV: return "SIGSEGV";
    case SIGBUS: return "SIGBUS";
    case SIGILL: return "SIGILL";
    case SIGFPE: return "SIGFPE";
    case SIGABRT: return "SIGABRT";
    default: return "signal";
  }
}

// "signal: N (NAME)", "address: ", "process: " and "thread: " lines, in that
// order; async-signal-safe.
void write_signal_lines(Writer& out, int signo, const void* fault_address) {
  out.text("signal: ");
  out.dec(signo);
  out.text(" (");
  out.text(signal_name(signo));
  out.text(")\naddress: ");
  out.hex(reinterpret_cast<std::uintptr_t>(fault_address));
  out.text("\nprocess: ");
  out.dec(::getpid());
  out.text("\nthread: ");
  out.dec(static_cast<long long>(::syscall(SYS_gettid)));
  out.text("\n");
}

bool folder_exists(const char* path) {
  char dir[kPathMax];
  std::size_t n = std::strlen(path);
  if (n >= sizeof dir) return false;
  std::memcpy(dir, path, n + 1);
  char* slash = std::strrchr(dir, '/');
  if (slash == nullptr) return false;
  if (slash == dir) slash[1] = '\0'; else *slash = '\0';
  struct stat st {};
  return ::stat(dir, &st) == 0 && S_ISDIR(st.st_mode);
}

// Lines of /proc/self/maps that map an executable file.
void write_modules(Writer& out) {
  const UniqueFd fd(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return;
  char buf[4096];
  char line[1024];
  std::size_t line_len = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        if (line_len < sizeof line) line[line_len++] = buf[i];
        continue;
      }
      // "start-end perms offset dev inode path": keep executable, file-backed ones.
      const char* perms = static_cast<const char*>(std::memchr(line, ' ', line_len));
      const char* path = static_cast<const char*>(std::memchr(line, '/', line_len));
      if (perms != nullptr && perms + 3 < line + line_len && perms[3] == 'x' && path != nullptr) {
        out.text(line, line_len);
        out.text("\n");
      }
      line_len = 0;
    }
  }
}

int on_backtrace_frame(void*, std::uintptr_t pc, const char* file, int line, const char* function) {
  // 0 and all ones are the walk's closing entries, not frames.
  if (pc == 0 || pc == ~std::uintptr_t{0}) return 0;
  Frame frame;
  frame.address = pc;
  Dl_info dl{};
  const bool found = ::dladdr(reinterpret_cast<void*>(pc), &dl) != 0;
  if (found) frame.module = dl.dli_fname;
  // As the symbol tables spell it: the demangler allocates, which a signal
  // handler must not (the crash may have hit inside malloc).
  frame.function = function != nullptr ? function : (found ? dl.dli_sname : nullptr);
  // A file without a line (a frame of a library without line tables) tells
  // nothing that the module does not.
  frame.file = line > 0 ? file : nullptr;
  frame.line = line > 0 ? line : 0;
  g_callbacks.frame(frame);
  return 0;
}

void on_backtrace_error(void*, const char*, int) {}

// Without the line tables: addresses, modules and symbols only.
void walk_without_lines() {
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  for (int i = 0; i < count; ++i) {
    on_backtrace_frame(nullptr, reinterpret_cast<std::uintptr_t>(frames[i]), nullptr, 0, nullptr);
  }
}

void report_with_callbacks(int signo, const void* fault_address, const void* ucontext) {
  if (g_callbacks.begin) g_callbacks.begin(signo);
  if (g_callbacks.frame) {
    if (g_backtrace != nullptr) {
      backtrace_full(g_backtrace, 0, &on_backtrace_frame, &on_backtrace_error, nullptr);
    } else {
      walk_without_lines();
    }
  }
  int dump_error = 0;
  bool dumped = false;
  if (g_dump_path[0] != '\0') {
    dump_error = write_dump(g_dump_path, signo, fault_address, ucontext);
    dumped = dump_error == 0;
  }
  if (g_callbacks.end) g_callbacks.end(signo, dumped, dump_error);
}

void handler(int signo, siginfo_t* info, void* ucontext) {
  // A crash inside the report goes straight to the default action.
  if (!g_in_handler.exchange(true)) {
    if (g_callback_mode.load()) {
      report_with_callbacks(signo, info ? info->si_addr : nullptr, ucontext);
    } else {
      const bool written = write_report(g_path, signo, info ? info->si_addr : nullptr);
      if (AfterReport after = g_after.load()) after(g_path, written);
    }
  }
  ::signal(signo, SIG_DFL);
  ::raise(signo);
}

[[noreturn]] void on_terminate() {
  if (!g_in_handler.exchange(true)) {
    if (g_callback_mode.load()) {
      report_with_callbacks(SIGABRT, nullptr, nullptr);
    } else {
      const bool written = write_report(g_path, SIGABRT, nullptr);
      if (AfterReport after = g_after.load()) after(g_path, written);
    }
  }
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

bool install_handlers() {
  // backtrace loads its unwinder on first use: do that now, not in the handler.
  void* warm[1];
  ::backtrace(warm, 1);

  stack_t alt{};
  alt.ss_sp = g_alt_stack;
  alt.ss_size = sizeof g_alt_stack;
  ::sigaltstack(&alt, nullptr);

  struct sigaction sa {};
  sa.sa_sigaction = &handler;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int s : kSignals) {
    if (::sigaction(s, &sa, nullptr) != 0) return false;
  }
  std::set_terminate(&on_terminate);
  return true;
}

int warm_frame(void*, std::uintptr_t, const char*, int, const char*) { return 0; }

// The stack's bytes, copied without the address sanitizer's checks: its
// poisoned red zones are part of what a dump must hold.
__attribute__((no_sanitize("address"))) void copy_stack(const unsigned char* from, unsigned char* to,
                                                         std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) to[i] = from[i];
}

// The end of the mapping that holds `address` (0 when none does).
std::uintptr_t mapping_end(std::uintptr_t address) {
  const UniqueFd fd(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return 0;
  char buf[4096];
  char line[256];
  std::size_t line_len = 0;
  std::uintptr_t end_found = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && end_found == 0; ++i) {
      if (buf[i] != '\n') {
        if (line_len < sizeof line - 1) line[line_len++] = buf[i];
        continue;
      }
      line[line_len] = '\0';
      line_len = 0;
      std::uintptr_t start = 0;
      std::uintptr_t end = 0;
      const char* p = line;
      auto hex_value = [&p]() {
        std::uintptr_t v = 0;
        for (;; ++p) {
          const char c = *p;
          if (c >= '0' && c <= '9') v = v * 16 + static_cast<std::uintptr_t>(c - '0');
          else if (c >= 'a' && c <= 'f') v = v * 16 + static_cast<std::uintptr_t>(c - 'a' + 10);
          else break;
        }
        return v;
      };
      start = hex_value();
      if (*p == '-') ++p;
      end = hex_value();
      if (start <= address && address < end) end_found = end;
    }
    if (end_found != 0) break;
  }
  return end_found;
}

void write_maps(Writer& out) {
  const UniqueFd fd(::open("/proc/self/maps", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) break;
    out.text(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

bool write_report(const char* path, int signo, const void* fault_address) {
  if (path == nullptr || path[0] == '\0' || !folder_exists(path)) return false;
  // Made anew: an older report is replaced, and a link in its place is not followed.
  ::unlink(path);
  const UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return false;
  ::fchmod(fd.get(), 0600);
  {
    Writer out(fd.get());
    write_signal_lines(out, signo, fault_address);
    out.text("frames:\n");
    void* frames[kMaxFrames];
    const int count = ::backtrace(frames, kMaxFrames);
    for (int i = 0; i < count; ++i) {
      out.text("#");
      out.dec(i);
      out.text(" ");
      out.hex(reinterpret_cast<std::uintptr_t>(frames[i]));
      Dl_info dl{};
      if (::dladdr(frames[i], &dl) != 0) {
        if (dl.dli_fname) {
          out.text(" ");
          out.text(dl.dli_fname);
          out.text("+");
          out.hex(reinterpret_cast<std::uintptr_t>(frames[i]) - reinterpret_cast<std::uintptr_t>(dl.dli_fbase));
        }
        if (dl.dli_sname) {
          out.text(" ");
          out.text(dl.dli_sname);
        }
      }
      out.text("\n");
    }
    out.text("modules:\n");
    write_modules(out);
  }
  return true;
}

bool install(const std::filesystem::path& report_file, AfterReport after) {
  const std::string& p = report_file.native();
  if (p.size() >= kPathMax) return false;
  std::memcpy(g_path, p.c_str(), p.size() + 1);
  g_after.store(after);
  g_callback_mode.store(false);
  return install_handlers();
}

bool install_callbacks(const ReportCallbacks& callbacks, const std::filesystem::path& dump_file) {
  const std::string& p = dump_file.native();
  if (p.size() >= kPathMax) return false;
  std::memcpy(g_dump_path, p.c_str(), p.size() + 1);
  g_callbacks = callbacks;
  if (g_backtrace == nullptr) {
    g_backtrace = backtrace_create_state(nullptr, 1, &on_backtrace_error, nullptr);
    // Reads the line tables now rather than in the handler.
    if (g_backtrace != nullptr) backtrace_full(g_backtrace, 0, &warm_frame, &on_backtrace_error, nullptr);
  }
  g_callback_mode.store(true);
  return install_handlers();
}

int write_dump(const char* path, int signo, const void* fault_address, const void* ucontext) {
  if (path == nullptr || path[0] == '\0') return ENOENT;
  ::unlink(path);
  const UniqueFd fd(::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return errno;
  std::uintptr_t sp = reinterpret_cast<std::uintptr_t>(&sp);
  {
    Writer out(fd.get());
    out.text("velmora crash dump\n");
    write_signal_lines(out, signo, fault_address);
#if defined(__x86_64__)
    if (ucontext != nullptr) {
      static const char* const kNames[] = {"r8",  "r9",  "r10", "r11", "r12",    "r13", "r14", "r15",
                                           "rdi", "rsi", "rbp", "rbx", "rdx",    "rax", "rcx", "rsp",
                                           "rip", "efl", "csgsfs", "err", "trapno", "oldmask", "cr2"};
      const auto* context = static_cast<const ucontext_t*>(ucontext);
      out.text("registers:\n");
      for (int i = 0; i < NGREG && i < static_cast<int>(sizeof kNames / sizeof kNames[0]); ++i) {
        out.text(kNames[i]);
        out.text(" ");
        out.hex(static_cast<std::uintptr_t>(context->uc_mcontext.gregs[i]));
        out.text("\n");
      }
      sp = static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_RSP]);
    }
#endif
    out.text("maps:\n");
    write_maps(out);
    const std::uintptr_t end = mapping_end(sp);
    std::size_t count = end > sp ? static_cast<std::size_t>(end - sp) : 0;
    if (count > 64 * 1024) count = 64 * 1024;
    out.text("stack: ");
    out.hex(sp);
    out.text(" ");
    out.dec(static_cast<long long>(count));
    out.text("\n");
    unsigned char chunk[1024];
    for (std::size_t done = 0; done < count; done += sizeof chunk) {
      const std::size_t n = count - done < sizeof chunk ? count - done : sizeof chunk;
      copy_stack(reinterpret_cast<const unsigned char*>(sp + done), chunk, n);
      out.text(reinterpret_cast<const char*>(chunk), n);
    }
  }
  return 0;
}

}  // namespace platform::crash
