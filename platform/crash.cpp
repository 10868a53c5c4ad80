#include "platform/crash.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>

namespace platform::crash {
namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
constexpr std::size_t kPathMax = 4096;
constexpr int kMaxFrames = 64;

char g_path[kPathMax];
std::atomic<AfterReport> g_after{nullptr};
std::atomic<bool> g_in_handler{false};
alignas(16) char g_alt_stack[64 * 1024];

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
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[4096];
  char line[1024];
  std::size_t line_len = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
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
  ::close(fd);
}

void handler(int signo, siginfo_t* info, void*) {
  // A crash inside the report goes straight to the default action.
  if (!g_in_handler.exchange(true)) {
    const bool written = write_report(g_path, signo, info ? info->si_addr : nullptr);
    if (AfterReport after = g_after.load()) after(g_path, written);
  }
  ::signal(signo, SIG_DFL);
  ::raise(signo);
}

[[noreturn]] void on_terminate() {
  if (!g_in_handler.exchange(true)) {
    const bool written = write_report(g_path, SIGABRT, nullptr);
    if (AfterReport after = g_after.load()) after(g_path, written);
  }
  ::signal(SIGABRT, SIG_DFL);
  std::abort();
}

}  // namespace

bool write_report(const char* path, int signo, const void* fault_address) {
  if (path == nullptr || path[0] == '\0' || !folder_exists(path)) return false;
  // Made anew: an older report is replaced, and a link in its place is not followed.
  ::unlink(path);
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::fchmod(fd, 0600);
  {
    Writer out(fd);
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
    out.text("\nframes:\n");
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
  ::close(fd);
  return true;
}

bool install(const std::filesystem::path& report_file, AfterReport after) {
  const std::string& p = report_file.native();
  if (p.size() >= kPathMax) return false;
  std::memcpy(g_path, p.c_str(), p.size() + 1);
  g_after.store(after);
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

}  // namespace platform::crash
