#include "platform/crash.h"

#include <backtrace.h>
#include <elf.h>
#include <errno.h>
#include <execinfo.h>
#include <link.h>
#include <ucontext.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>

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

// The loaded modules as the handler sees them: taken with dl_iterate_phdr
// at install and after each dlopen and dlclose of platform::module, never in
// the handler. The loader's lock may be held at the crash (by a thread in
// dlopen, or in dl_iterate_phdr), and dladdr would wait for it for ever.
constexpr int kMaxModules = 512;

struct Module {
  std::uintptr_t start = 0;  // span of its loaded segments
  std::uintptr_t end = 0;
  std::uintptr_t base = 0;   // where its first segment is mapped (dladdr's dli_fbase)
  std::uintptr_t bias = 0;   // added to its symbols' values
  const ElfW(Sym)* symbols = nullptr;  // its dynamic symbols, as dladdr reads them
  std::size_t symbol_count = 0;
  const char* strings = nullptr;
  std::size_t strings_size = 0;
  std::size_t name = 0;  // offset of its path in ModuleTable::names
};

struct ModuleTable {
  Module modules[kMaxModules];
  int count = 0;
  char names[64 * 1024];
  std::size_t names_used = 0;
};

// Two tables: a refresh fills the one the handler is not reading, then
// hands it over. A handler takes the current one once, at its start, and no
// refresh runs from then on: the one after next would fill the table it
// reads.
ModuleTable g_module_tables[2];
std::atomic<const ModuleTable*> g_modules{nullptr};
std::mutex g_modules_refresh;
std::uintptr_t g_page_size = 4096;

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

// The address of a dynamic section entry: most loaders relocate them in
// place, the vDSO's stay relative to its base.
std::uintptr_t dynamic_address(std::uintptr_t value, std::uintptr_t bias) {
  return value < bias ? value + bias : value;
}

// The number of dynamic symbols, from the hash table the loader uses.
std::size_t symbol_count(const ElfW(Word)* hash, const std::uint32_t* gnu_hash) {
  if (hash != nullptr) return hash[1];  // nbucket, nchain
  if (gnu_hash == nullptr) return 0;
  const std::uint32_t buckets = gnu_hash[0];
  const std::uint32_t first = gnu_hash[1];
  const std::uint32_t bloom_words = gnu_hash[2];
  const auto* bucket = reinterpret_cast<const std::uint32_t*>(
      reinterpret_cast<const ElfW(Addr)*>(gnu_hash + 4) + bloom_words);
  const std::uint32_t* chain = bucket + buckets;
  std::uint32_t last = 0;
  for (std::uint32_t i = 0; i < buckets; ++i) last = bucket[i] > last ? bucket[i] : last;
  if (last < first) return first;
  while ((chain[last - first] & 1u) == 0) ++last;
  return static_cast<std::size_t>(last) + 1;
}

int add_module(dl_phdr_info* info, std::size_t, void* data) {
  auto* table = static_cast<ModuleTable*>(data);
  if (table->count == kMaxModules) return 1;
  Module m;
  m.bias = info->dlpi_addr;
  bool first_load = true;
  const ElfW(Dyn)* dynamic = nullptr;
  for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type == PT_DYNAMIC) dynamic = reinterpret_cast<const ElfW(Dyn)*>(m.bias + ph.p_vaddr);
    if (ph.p_type != PT_LOAD) continue;
    const std::uintptr_t from = m.bias + ph.p_vaddr;
    const std::uintptr_t to = from + ph.p_memsz;
    if (first_load) {
      m.start = from;
      m.end = to;
      m.base = from & ~(g_page_size - 1);
      first_load = false;
    }
    m.start = from < m.start ? from : m.start;
    m.end = to > m.end ? to : m.end;
  }
  if (first_load) return 0;
  const ElfW(Word)* hash = nullptr;
  const std::uint32_t* gnu_hash = nullptr;
  for (const ElfW(Dyn)* d = dynamic; d != nullptr && d->d_tag != DT_NULL; ++d) {
    const std::uintptr_t at = dynamic_address(d->d_un.d_ptr, m.bias);
    switch (d->d_tag) {
      case DT_SYMTAB: m.symbols = reinterpret_cast<const ElfW(Sym)*>(at); break;
      case DT_STRTAB: m.strings = reinterpret_cast<const char*>(at); break;
      case DT_STRSZ: m.strings_size = d->d_un.d_val; break;
      case DT_HASH: hash = reinterpret_cast<const ElfW(Word)*>(at); break;
      case DT_GNU_HASH: gnu_hash = reinterpret_cast<const std::uint32_t*>(at); break;
      default: break;
    }
  }
  auto inside = [&m](const void* p) {
    const auto a = reinterpret_cast<std::uintptr_t>(p);
    return a >= m.start && a < m.end;
  };
  if (inside(m.symbols) && inside(m.strings) && (hash == nullptr || inside(hash)) &&
      (gnu_hash == nullptr || inside(gnu_hash))) {
    m.symbol_count = symbol_count(hash, gnu_hash);
  } else {
    m.symbols = nullptr;
    m.strings = nullptr;
  }
  // The program itself has no name here (dladdr would give its argv[0]).
  char exe[kPathMax];
  const char* name = info->dlpi_name;
  if (name == nullptr || name[0] == '\0') {
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    exe[n > 0 ? n : 0] = '\0';
    name = exe;
  }
  const std::size_t length = std::strlen(name);
  if (table->names_used + length + 1 > sizeof table->names) return 1;
  m.name = table->names_used;
  std::memcpy(table->names + table->names_used, name, length + 1);
  table->names_used += length + 1;
  table->modules[table->count++] = m;
  return 0;
}

void take_modules() {
  const std::lock_guard<std::mutex> lock(g_modules_refresh);
  // The process is ending with a report: the table stays as the handler
  // found it. A refresh that came before the handler set the flag writes
  // the other table, which the handler took only if it was handed over
  // first, and then nothing writes it again.
  if (g_in_handler.load()) return;
  g_page_size = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const ModuleTable* current = g_modules.load();
  ModuleTable& next = current == &g_module_tables[0] ? g_module_tables[1] : g_module_tables[0];
  next.count = 0;
  next.names_used = 0;
  ::dl_iterate_phdr(&add_module, &next);
  g_modules.store(&next);
}

// Whether [p, p + n) is mapped: a module unloaded by code of others since the
// last refresh leaves its entry behind.
bool mapped(const void* p, std::size_t n) {
  std::uintptr_t from = reinterpret_cast<std::uintptr_t>(p) & ~(g_page_size - 1);
  const std::uintptr_t to = reinterpret_cast<std::uintptr_t>(p) + n;
  unsigned char pages[64];
  while (from < to) {
    std::size_t length = to - from;
    if (length > sizeof pages * g_page_size) length = sizeof pages * g_page_size;
    if (::mincore(reinterpret_cast<void*>(from), length, pages) != 0) return false;
    from += length;
  }
  return true;
}

// What dladdr tells of an address, from the module table.
struct Location {
  const char* module = nullptr;
  std::uintptr_t base = 0;
  const char* symbol = nullptr;
};

Location locate(const ModuleTable* table, std::uintptr_t pc) {
  Location where;
  if (table == nullptr) return where;
  for (int i = 0; i < table->count; ++i) {
    const Module& m = table->modules[i];
    if (pc < m.start || pc >= m.end) continue;
    where.module = table->names + m.name;
    where.base = m.base;
    if (m.symbols == nullptr || !mapped(m.symbols, m.symbol_count * sizeof(ElfW(Sym))) ||
        !mapped(m.strings, m.strings_size)) {
      return where;
    }
    // The defined symbol that holds the address, the one starting last when
    // several do (as dladdr chooses).
    const ElfW(Sym)* best = nullptr;
    for (std::size_t k = 0; k < m.symbol_count; ++k) {
      const ElfW(Sym)& sym = m.symbols[k];
      if (sym.st_shndx == SHN_UNDEF || sym.st_shndx == SHN_ABS || (sym.st_info & 0xf) == STT_TLS) continue;
      const std::uintptr_t at = m.bias + sym.st_value;
      const bool holds = pc >= at && (sym.st_size == 0 ? pc == at : pc < at + sym.st_size);
      if (holds && (best == nullptr || best->st_value < sym.st_value)) best = &sym;
    }
    // A name that does not end inside the string table is none.
    if (best != nullptr && best->st_name < m.strings_size &&
        std::memchr(m.strings + best->st_name, '\0', m.strings_size - best->st_name) != nullptr) {
      where.symbol = m.strings + best->st_name;
    }
    return where;
  }
  return where;
}

// `data` is the module table of the report.
int on_backtrace_frame(void* data, std::uintptr_t pc, const char* file, int line, const char* function) {
  // 0 and all ones are the walk's closing entries, not frames.
  if (pc == 0 || pc == ~std::uintptr_t{0}) return 0;
  Frame frame;
  frame.address = pc;
  const Location where = locate(static_cast<const ModuleTable*>(data), pc);
  frame.module = where.module;
  // As the symbol tables spell it: the demangler allocates, which a signal
  // handler must not (the crash may have hit inside malloc).
  frame.function = function != nullptr ? function : where.symbol;
  // A file without a line (a frame of a library without line tables) tells
  // nothing that the module does not.
  frame.file = line > 0 ? file : nullptr;
  frame.line = line > 0 ? line : 0;
  g_callbacks.frame(frame);
  return 0;
}

void on_backtrace_error(void*, const char*, int) {}

// Without the line tables: addresses, modules and symbols only.
void walk_without_lines(const ModuleTable* table) {
  void* frames[kMaxFrames];
  const int count = ::backtrace(frames, kMaxFrames);
  for (int i = 0; i < count; ++i) {
    on_backtrace_frame(const_cast<ModuleTable*>(table), reinterpret_cast<std::uintptr_t>(frames[i]), nullptr, 0,
                       nullptr);
  }
}

// REQUIRES: g_in_handler set (no refresh writes the table from now on).
void report_with_callbacks(int signo, const void* fault_address, const void* ucontext) {
  const ModuleTable* table = g_modules.load();
  if (g_callbacks.begin) g_callbacks.begin(signo);
  if (g_callbacks.frame) {
    if (g_backtrace != nullptr) {
      backtrace_full(g_backtrace, 0, &on_backtrace_frame, &on_backtrace_error, const_cast<ModuleTable*>(table));
    } else {
      walk_without_lines(table);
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

bool write_report_from(const ModuleTable* table, const char* path, int signo, const void* fault_address);

void handler(int signo, siginfo_t* info, void* ucontext) {
  // A crash inside the report goes straight to the default action.
  if (!g_in_handler.exchange(true)) {
    if (g_callback_mode.load()) {
      report_with_callbacks(signo, info ? info->si_addr : nullptr, ucontext);
    } else {
      const bool written = write_report_from(g_modules.load(), g_path, signo, info ? info->si_addr : nullptr);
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
      const bool written = write_report_from(g_modules.load(), g_path, SIGABRT, nullptr);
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
  take_modules();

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

// The report, with the frames named from `table`, which nothing writes
// meanwhile.
bool write_report_from(const ModuleTable* table, const char* path, int signo, const void* fault_address) {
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
      const Location where = locate(table, reinterpret_cast<std::uintptr_t>(frames[i]));
      if (where.module != nullptr) {
        out.text(" ");
        out.text(where.module);
        out.text("+");
        out.hex(reinterpret_cast<std::uintptr_t>(frames[i]) - where.base);
        if (where.symbol != nullptr) {
          out.text(" ");
          out.text(where.symbol);
        }
      }
      out.text("\n");
    }
    out.text("modules:\n");
    write_modules(out);
  }
  return true;
}

}  // namespace

bool write_report(const char* path, int signo, const void* fault_address) {
  // Outside the handler a refresh may come at any time: it waits.
  const std::lock_guard<std::mutex> lock(g_modules_refresh);
  return write_report_from(g_modules.load(), path, signo, fault_address);
}

void refresh_modules() {
  if (g_modules.load() != nullptr) take_modules();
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
