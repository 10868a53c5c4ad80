/*
 * Writes category-filtered trace lines, and supplies helpers for addresses, URLs, base64 and
 * simple XML. A trace object copies a category table; load() opens its file through the file
 * manager, and read_config() then lays the configured limits and switches over it. trace_string()
 * tests the switches before locking, writes to the file under m_Mutex, and forwards categories 2,
 * 4 and 8 to an optional outside library. load() has to come first, because without a file handle
 * trace_string() writes and forwards nothing. Host names are resolved by one IPv4-only helper.
 */
#include "commkit/core/cm_t120_trace.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>

#include "commkit/core/cm_config_init_file.h"
#include "commkit/core/cm_t120_trace_file.h"
#include "commkit/core/cm_util.h"
#include "commkit/core/kvotrace.h"
#include "platform/debug_output.h"
#include "platform/module.h"
#include "platform/runtime_dir.h"

namespace {

// A row's position must equal its id: the constructor copies by index and trace_string() looks up
// the name by category number. The last field is only the starting switch, which read_config() may
// override.
const CCmT120TraceMapEntry kTable1[CCmT120Trace::kCategories] = {
    {0, "Error", 1},      {1, "Server", 1},     {2, "connect_client_info", 1}, {3, "NA", 0},
    {4, "connect_client_warning", 1},           {5, "NA", 0},                  {6, "NA", 0},
    {7, "NA", 0},         {8, "connect_client_error", 1},                      {9, "NA", 0},
    {10, "Warning", 1},   {11, "Meeting", 1},   {12, "Session", 1},            {13, "User", 1},
    {14, "Statistic", 1}, {15, "NA", 0},        {16, "NA", 0},                 {17, "NA", 0},
    {18, "NA", 0},        {19, "NA", 0},        {20, "Info", 1},               {21, "State", 1},
    {22, "PDU", 0},       {23, "Func", 0},      {24, "Tick", 0},               {25, "Detail", 0}};

// Derived from kTable1 on the first call. Rows 2, 4 and 8 lose their names and are switched off;
// rows 0 and 10 keep their names but start switched off.
const CCmT120TraceMapEntry* Table2() {
  static CCmT120TraceMapEntry table[CCmT120Trace::kCategories];
  static std::once_flag once;
  std::call_once(once, [] {
    for (int i = 0; i < CCmT120Trace::kCategories; ++i) table[i] = kTable1[i];
    for (int i : {2, 4, 8}) table[i] = {i, "NA", 0};
    table[0].enabled = 0;
    table[10].enabled = 0;
  });
  return table;
}

// Rereads the settings of the CCmT120Trace instance alone; the CCmT120Trace2 instance is not
// touched here.
void ConfigChanged() {
  if (CCmT120Trace* t = CCmT120Trace::instance()) t->read_config();
}

}  // namespace

struct CCmT120Trace::Library {
  std::unique_ptr<platform::module::Library> lib;
};

CCmT120Trace::CCmT120Trace(const char* aTraceName, const CCmT120TraceMapEntry* aTable, const char* aFileName,
                           uint8_t aShared)
    : m_strTraceName(aTraceName), m_strFileName(aFileName), m_bShared(aShared) {
  for (int i = 0; i < kCategories; ++i) {
    m_Table[i] = aTable[i];
    m_bCategory[i].store(aTable[i].enabled != 0);
  }
  // The outside trace library, from the library's own folder; its absence
  // is not an error.
  const CCmString folder = GetModuelPath();
  // The file name is appended directly, so the folder must come with its trailing slash.
  if (!folder.empty()) {
    auto lib = platform::module::Library::open(std::string(folder) + "libdravik.so");
    if (lib) {
      m_pfnDebug = reinterpret_cast<EntryFn>(lib->symbol("KVODEBUGA"));
      m_pfnInfo = reinterpret_cast<EntryFn>(lib->symbol("KVOINFOA"));
      m_pfnWarn = reinterpret_cast<EntryFn>(lib->symbol("KVOWARNA"));
      m_pfnError = reinterpret_cast<EntryFn>(lib->symbol("KVOERRORA"));
      // The entry points above lead into this library, so its owner is kept in m_pLibrary until
      // Close() has cleared them.
      m_pLibrary = std::make_unique<Library>();
      m_pLibrary->lib = std::move(lib);
    }
  }
}

CCmT120Trace::~CCmT120Trace() {
  // Close() locks m_Mutex itself, so it runs before the guard below is taken.
  Close();
  // The file goes with the trace's last use of it (another trace may share it).
  CCmMutexGuardT<CCmMutexThread> guard(m_Mutex);
  if (m_pTraceFiles[0]) CCmT120TraceFileMgr::instance()->Close(m_pTraceFiles[0]);
  m_pTraceFiles[0] = nullptr;
}

CCmT120Trace* CCmT120Trace::instance() {
  // Lives for the process; clean-up only closes it.
  static CCmT120Trace* const t120_trace = [] {
    auto* t = new CCmT120Trace("Log", kTable1, nullptr, 0);
    t->load(nullptr);
    // ConfigChanged() calls instance() again, so the hook must not run on this thread before this
    // initializer has returned.
    CmSetConfigChangedHook(&ConfigChanged);
    return t;
  }();
  return t120_trace;
}

CCmT120Trace2* CCmT120Trace2::instance() {
  static CCmT120Trace2* const trace = [] {
    auto* t = new CCmT120Trace2("Log", Table2(), nullptr, 0);
    t->load(nullptr);
    return t;
  }();
  return trace;
}

// With a null aFile the file is opened only if none is open yet; otherwise just the configuration
// is reread. A non-null aFile is a handle to close: if it is this trace's own, the file is
// reopened under a freshly built name, and if not, no new file is opened. The result is 1 in each
// case.
int CCmT120Trace::load(void* aFile) {
  CCmMutexGuardT<CCmMutexThread> guard(m_Mutex);
  if (aFile || !m_pTraceFiles[0]) {
    const CCmString dir = get_trace_dir();
    const CCmString process = get_process_name();
    char name[1024];
    if (dir.empty()) {
      name[0] = '\0';  // nowhere to write: no file
    } else if (!m_strFileName.empty()) {
      if (m_bShared) {
        std::snprintf(name, sizeof(name), "%s/%s", dir.c_str(), m_strFileName.c_str());
      } else {
        // The process id keeps processes with the same file name apart: name app in process 42
        // gives app.42.
        std::snprintf(name, sizeof(name), "%s/%s.%d", dir.c_str(), m_strFileName.c_str(), static_cast<int>(getpid()));
      }
    } else {
      std::snprintf(name, sizeof(name), "%s/%s_Trace.txt", dir.c_str(), process.c_str());
    }
    m_strTraceFile = name;
    CCmConfigInitFile config;
    const CCmString key = m_strFileName.empty() ? process : m_strFileName;
    const int size = config.GetIntParam("Trace", key, 0);
    // This limit is the one passed to open() below. read_config(), called at the end, then
    // replaces it, using the process name as key and 1048576 as its own default.
    m_dwMaxSize.store(size < 1025 ? 20971520u : static_cast<uint32_t>(size));
    m_bEnabled.store(config.GetBoolParam("Trace", "Enable", 1) != 0);
    CCmT120TraceFileMgr* mgr = CCmT120TraceFileMgr::instance();
    if (aFile) mgr->Close(aFile);
    if (!aFile || aFile == m_pTraceFiles[0]) {
      m_pTraceFiles[0] = m_strTraceFile.empty()
                             ? nullptr
                             : mgr->open(m_strTraceFile.c_str(), m_dwMaxSize.load(), m_bShared, m_bEnabled.load());
    }
  }
  // Released here because read_config() locks m_Mutex itself.
  guard.UnLock();
  read_config();
  return 1;
}

void CCmT120Trace::read_config() {
  CCmMutexGuardT<CCmMutexThread> guard(m_Mutex);
  CCmConfigInitFile config;
  int lines = config.GetIntParam("Trace", "FlushPerLines", 1);
  // A flush interval of 0 or less becomes 1.
  m_nLinesPerFlush.store(lines < 1 ? 1 : lines);
  const CCmString process = get_process_name();
  const int size = config.GetIntParam("Trace", process, 0);
  m_dwMaxSize.store(size <= 1024 ? 1048576u : static_cast<uint32_t>(size));
  CCmT120TraceFileMgr::instance()->refresh_settings(m_dwMaxSize.load(), m_nLinesPerFlush.load());
  m_bEnabled.store(config.GetBoolParam("Trace", "Enable", 1) != 0);
  for (int i = 0; i < kCategories; ++i) {
    if (!m_Table[i].name) continue;
    char key[512];
    std::snprintf(key, sizeof(key), "%s.%s", process.c_str(), m_Table[i].name);
    char value[256];
    // For a process named app, the key app.PDU with the value true switches category 22 on. Other
    // values, such as 1 or yes, switch it off, and when no value is found the current switch
    // stays. Rows named NA share one key, so app.NA would set them together.
    if (get_string_param("Trace", key, value, sizeof(value))) m_bCategory[i].store(strcasecmp(value, "TRUE") == 0);
  }
}

// The id is signed, so negative values need their own test; trace_string() takes an unsigned id
// and checks only the upper end.
bool CCmT120Trace::IsCategoryEnabled(int aId) const {
  return aId >= 0 && aId < kCategories && m_bCategory[aId].load();
}

// Returns a copy made under the lock, since load() may replace the name at any time.
CCmString CCmT120Trace::GetTraceFileName() const {
  CCmMutexGuardT<CCmMutexThread> guard(m_Mutex);
  return m_strTraceFile;
}

void* CCmT120Trace::GetTraceFileHandle() const {
  CCmMutexGuardT<CCmMutexThread> guard(m_Mutex);
  return m_pTraceFiles[0];
}

// False when the constructor could not open the library, and again after Close().
bool CCmT120Trace::HasOutsideLibrary() const {
  CCmMutexGuardT<CCmMutexThread> guard(m_Mutex);
  return m_pLibrary != nullptr;
}

void CCmT120Trace::trace_string(uint32_t aCategory, const char* aText) {
  // These tests come before the lock, so a disabled category never waits for m_Mutex.
  if (!m_bEnabled.load() || aCategory >= static_cast<uint32_t>(kCategories) || !m_bCategory[aCategory].load()) return;
  {
    CCmMutexGuardT<CCmMutexThread> guard(m_Mutex);
    // Leaves the whole method: with no trace file the outside library gets nothing either.
    if (!m_pTraceFiles[0]) return;
    CCmT120TraceFileMgr::instance()->Write(m_pTraceFiles[0], m_strTraceName.c_str(), m_Table[aCategory].name,
                                           aText);
  }
  EntryFn fn = nullptr;
  // The guard's scope has ended, so the outside function is not called with m_Mutex held.
  switch (aCategory) {
    case 2: fn = m_pfnInfo.load(); break;
    case 4: fn = m_pfnWarn.load(); break;
    case 8: fn = m_pfnError.load(); break;
    default: break;  // the other categories have no entry point
  }
  // Passing the text through %s keeps percent signs inside it from being read as format
  // directives.
  if (fn) fn("%s", aText ? aText : "");
}

void CCmT120Trace::log_string(const char* aText) {
  // Goes straight to the debug output, past the switches and the trace file. Null text still
  // writes a line end.
  platform::debug_output::write(std::string(aText ? aText : "") + "\r\n");
}

CCmString CCmT120Trace::get_trace_dir() {
  const char* dir = std::getenv("HOME");
  if (!dir || !*dir) dir = std::getenv("TMPDIR");
  std::string found = dir && *dir ? dir : "";
  if (found.empty()) {
    // The runtime folder, never a fixed name in /tmp that another user could
    // make first; without it no trace file.
    std::error_code ec;
    found = platform::runtime_dir(ec).string();
  }
  // The cut leaves room for the file name that load() adds in its 1024-byte buffer.
  return CCmString(found.substr(0, 511));
}

// The leading :: picks the free function; without it this method would call itself.
CCmString CCmT120Trace::get_process_name() { return CCmString(::get_process_name()); }

// Clears the entry points before letting the library go, so later trace_string() calls find null
// and skip forwarding. The trace file stays open; the destructor closes it.
void CCmT120Trace::Close() {
  m_pfnDebug.store(nullptr);
  m_pfnInfo.store(nullptr);
  m_pfnWarn.store(nullptr);
  m_pfnError.store(nullptr);
  CCmMutexGuardT<CCmMutexThread> guard(m_Mutex);
  m_pLibrary.reset();
}

// ------------------------------------------------------------ formatter

CCmT120Trace::Text_Formator::Text_Formator(char* aBuffer, uint32_t aCapacity)
    : m_pBuffer(aBuffer), m_dwCapacity(aCapacity) {
  // Zeroing makes the buffer a valid empty string before anything is appended.
  if (m_pBuffer && m_dwCapacity) std::memset(m_pBuffer, 0, m_dwCapacity);
}

void CCmT120Trace::Text_Formator::reset() {
  m_dwPos = 0;
  m_bHex = false;
  if (m_pBuffer && m_dwCapacity) std::memset(m_pBuffer, 0, m_dwCapacity);
}

// Cuts text so that the last 64 bytes stay free for more than the terminator. With capacity 1024,
// position 950 leaves room for 1024 - 950 - 64 = 10 characters, and from position 960 on further
// text is dropped. A buffer of 64 bytes or less takes nothing.
void CCmT120Trace::Text_Formator::Append(const char* aText) {
  if (!aText || !m_pBuffer || m_dwCapacity <= m_dwPos + 64) return;
  const uint32_t room = m_dwCapacity - m_dwPos - 64;
  const uint32_t n = static_cast<uint32_t>(strnlen(aText, room));
  std::memcpy(m_pBuffer + m_dwPos, aText, n);
  m_dwPos += n;
  m_pBuffer[m_dwPos] = '\0';
}

CCmT120Trace::Text_Formator& CCmT120Trace::Text_Formator::operator<<(const char* aText) {
  Append(aText);
  return *this;
}

CCmT120Trace::Text_Formator& CCmT120Trace::Text_Formator::operator<<(long long v) {
  char text[64];
  std::snprintf(text, sizeof(text), "%lld", v);
  Append(text);
  return *this;
}

CCmT120Trace::Text_Formator& CCmT120Trace::Text_Formator::operator<<(double v) {
  char text[64];
  // Six decimals are written, and a value such as 1e300 needs over 300 characters; snprintf then
  // keeps the first 63.
  std::snprintf(text, sizeof(text), "%f", v);
  Append(text);
  return *this;
}

CCmT120Trace::Text_Formator& CCmT120Trace::Text_Formator::operator<<(const void* v) {
  char text[64];
  std::snprintf(text, sizeof(text), "0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(v)));
  Append(text);
  return *this;
}

CCmT120Trace::Text_Formator& CCmT120Trace::Text_Formator::operator<<(Ordix o) {
  if (o == hex) m_bHex = true;
  if (o == dec) m_bHex = false;
  return *this;
}

// ------------------------------------------------------------ function tracer

CCmT120FuncTracer::CCmT120FuncTracer(const char* aName) : m_strName(aName) {
  char buffer[1024];
  CCmT120Trace::Text_Formator f(buffer, sizeof(buffer));
  f << "Enter " << m_strName;
  // Category 23 is Func, which kTable1 starts switched off, so Enter and Leave lines appear only
  // after the configuration enables it.
  CCmT120Trace::instance()->trace_string(23, f);
}

CCmT120FuncTracer::~CCmT120FuncTracer() {
  char buffer[1024];
  CCmT120Trace::Text_Formator f(buffer, sizeof(buffer));
  f << "Leave " << m_strName;
  CCmT120Trace::instance()->trace_string(23, f);
}

// ------------------------------------------------------------ text helpers

namespace {

// Dotted text is parsed directly; any other name goes to getaddrinfo, which may block on a lookup.
// Only the first address found is used.
bool ResolveIpv4(const char* name, in_addr& out) {
  if (inet_pton(AF_INET, name, &out) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (getaddrinfo(name, nullptr, &hints, &res) != 0 || !res) return false;
  // The AF_INET hint limits the results to IPv4, which makes this cast valid. The address is
  // copied out before the list is freed.
  out = reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr;
  freeaddrinfo(res);
  return true;
}

}  // namespace

const char* get_local_ip() {
  static char cached[64] = {};
  static std::mutex mutex;
  std::lock_guard<std::mutex> lock(mutex);
  if (cached[0]) return cached;
  char host[256];
  if (gethostname(host, sizeof(host)) != 0) return "0.0.0.0";
  in_addr a{};
  if (!ResolveIpv4(host, a)) {
    CM_ERROR_TRACE(__FILE__ << ":" << __LINE__ << " Assert failed: host");
    return nullptr;
  }
  if (!inet_ntop(AF_INET, &a, cached, sizeof(cached))) return "0.0.0.0";
  return cached;
}

const char* get_local_ip_address() {
  thread_local char text[64];
  char host[256];
  in_addr a{};
  if (gethostname(host, sizeof(host)) != 0 || !ResolveIpv4(host, a) || !inet_ntop(AF_INET, &a, text, sizeof(text)))
    return "127.0.0.1";
  return text;
}

int is_ip_address(const char* aText) {
  if (!aText) {
    CM_ERROR_TRACE("is_ip_address: ip string is null");
    return 0;
  }
  // This checks characters, not address form: 1.2 and the empty string both give 1.
  for (const char* p = aText; *p; ++p) {
    if (!std::isdigit(static_cast<unsigned char>(*p)) && *p != '.' && *p != ' ' && *p != '\t') return 0;
  }
  return 1;
}

// No size is passed for aOut, so the caller must provide INET_ADDRSTRLEN bytes (16).
int resolve_2_ip(const char* aName, char* aOut) {
  if (!aName || !aOut) {
    CM_ERROR_TRACE("resolve_2_ip: No host_name: " << aName << "; or ip_address: " << static_cast<void*>(aOut)
                                                  << "; given");
    return 0;
  }
  in_addr a{};
  if (!ResolveIpv4(aName, a)) {
    CM_ERROR_TRACE("resolve_2_ip: can't resolve host_name: " << aName);
    return 0;
  }
  inet_ntop(AF_INET, &a, aOut, INET_ADDRSTRLEN);
  return 1;
}

uint32_t ip_2_id(const char* aText) {
  in_addr a{};
  if (!aText || !ResolveIpv4(aText, a)) return 0;
  return ntohl(a.s_addr);
}

const char* id_2_ip(uint32_t aId) {
  thread_local char text[32];
  std::snprintf(text, sizeof(text), "%d.%d.%d.%d", (aId >> 24) & 0xff, (aId >> 16) & 0xff, (aId >> 8) & 0xff,
                aId & 0xff);
  return text;
}

int transport_address_parse(const char* aUrl, char* aScheme, int aSchemeSize, char* aIp, int aIpSize,
                            uint16_t* aPort) {
  if (!aUrl || std::strlen(aUrl) > 64 || !aScheme || !aIp || !aPort || aSchemeSize <= 0 || aIpSize <= 0) return 0;
  const char* sep = std::strstr(aUrl, "://");
  if (!sep) return 0;
  const char* host = sep + 3;
  const char* colon = std::strchr(host, ':');
  if (!colon || !colon[1]) return 0;
  char* end = nullptr;
  const long port = std::strtol(colon + 1, &end, 10);
  // At least one digit is required, but text after the number is ignored: 80/path gives port 80.
  if (end == colon + 1 || port < 0 || port > 65535) return 0;
  std::string hostText(host, colon);
  in_addr a{};
  if (!ResolveIpv4(hostText.c_str(), a)) return 0;
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, ip, sizeof(ip));
  // The precision stops the copy at the separator, and snprintf cuts the scheme to fit
  // aSchemeSize.
  std::snprintf(aScheme, static_cast<size_t>(aSchemeSize), "%.*s", static_cast<int>(sep - aUrl), aUrl);
  std::snprintf(aIp, static_cast<size_t>(aIpSize), "%s", ip);
  *aPort = static_cast<uint16_t>(port);
  return 1;
}

char* url_string_encode(const char* aText, char* aOut, int aOutSize) {
  if (!aOut || aOutSize <= 0) return aOut;
  int pos = 0;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(aText ? aText : ""); *p; ++p) {
    if (std::isalnum(*p)) {
      // One byte is held back for the terminator written after the loop.
      if (pos + 1 >= aOutSize) break;
      aOut[pos++] = static_cast<char>(*p);
    } else if (*p == ' ') {
      if (pos + 1 >= aOutSize) break;
      aOut[pos++] = '+';
    } else {
      if (pos + 3 >= aOutSize) break;  // an escape that does not fit ends the output
      // Size 4 covers the three characters and a NUL, which the next character overwrites. A
      // slash, 0x2f, becomes %2f.
      std::snprintf(aOut + pos, 4, "%%%02x", *p);
      pos += 3;
    }
  }
  aOut[pos] = '\0';
  return aOut;
}

// Returns the encoded length even when aOutSize is too small, in which case nothing is copied.
// Null with size 0 therefore asks for the length. No terminator is added.
int xbase64_encode(const unsigned char* aIn, int aInLength, char* aOut, int aOutSize) {
  if (!aIn || aInLength <= 0) return 0;
  if (!aOut && aOutSize > 0) return 0;
  CCmString encoded;
  CM_Base64Encode(reinterpret_cast<const char*>(aIn), static_cast<unsigned>(aInLength), encoded);
  const int needed = static_cast<int>(encoded.size());
  if (needed > 0 && needed <= aOutSize) std::memcpy(aOut, encoded.data(), encoded.size());
  return needed;
}

// Counts the full groups of three plus one more: 3 bytes give 8 although 4 characters are enough,
// and 4 bytes give exactly the 8 they need, with no space for a terminator.
int xbase64_calc_encode_buf_size(const unsigned char*, int aInLength) { return aInLength / 3 * 4 + 4; }

// The decoding table is CM_Base64Decode's, built at compile time; nothing is
// left to set up.
void xbase64_init_decode_table() {}

// Whole groups only; a trailing partial group gives nothing. A character
// outside the alphabet counts as 0 ('A'), and so does '=' as the first or
// second of a group; '=' third ends the text after one byte of its group,
// fourth after two. The text is put in that form and decoded by
// CM_Base64Decode, which stops at the first '='.
int xbase64_decode(const char* aIn, int aInLength, unsigned char* aOut, int aOutSize) {
  if (!aIn || aInLength < 4) return 0;
  if (!aOut && aOutSize > 0) return 0;
  const auto in_alphabet = [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
  };
  std::string groups;
  groups.reserve(static_cast<size_t>(aInLength));
  bool ended = false;
  // With length 10, the groups at 0 and 4 are read and the last two characters are left out. For
  // QQ== the loop collects QQ and ends at the third character.
  for (int g = 0; g + 4 <= aInLength && !ended; g += 4) {
    for (int i = 0; i < 4; ++i) {
      const char c = aIn[g + i];
      if (c == '=' && i >= 2) {
        ended = true;
        break;
      }
      groups.push_back(in_alphabet(c) ? c : 'A');
    }
  }
  CCmString decoded;
  CM_Base64Decode(groups.c_str(), decoded);
  const int needed = static_cast<int>(decoded.size());
  // As in xbase64_encode(), the needed length is returned even if the output was too small to copy
  // into.
  if (needed > 0 && needed <= aOutSize) std::memcpy(aOut, decoded.data(), decoded.size());
  std::fill(decoded.begin(), decoded.end(), '\0');
  return needed;
}

// A plain text search for the first matching tag without attributes; entities are not decoded. The
// value is trimmed of surrounding white space, and one that is empty or longer than aMaxLength
// gives aFallback. aOut must hold aMaxLength + 1 bytes.
const char* xml_get_string(const char* aXml, const char* aTag, uint16_t aMaxLength, char* aOut, const char* aFallback) {
  if (!aXml || !aTag || !aOut) return aFallback;
  const std::string open = std::string("<") + aTag + ">";
  const std::string close = std::string("</") + aTag + ">";
  const char* start = std::strstr(aXml, open.c_str());
  if (!start) return aFallback;
  start += open.size();
  while (*start == ' ' || *start == '\t' || *start == '\r' || *start == '\n') ++start;
  // Searching from the trimmed start keeps end at or after it, so the length below cannot be
  // negative.
  const char* end = std::strstr(start, close.c_str());
  if (!end) return aFallback;
  while (end > start && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r' || end[-1] == '\n')) --end;
  const size_t len = static_cast<size_t>(end - start);
  if (len == 0 || len > aMaxLength) return aFallback;
  std::memcpy(aOut, start, len);
  aOut[len] = '\0';
  return aOut;
}

namespace {

// Reads the tag's text and converts its leading decimal digits, so 12px gives 12, while text
// without a number gives aDefault. The final cast does no range check: 70000 read as int16_t
// becomes 4464.
template <class T>
T XmlNumber(const char* aXml, const char* aTag, T aDefault) {
  char value[64];
  // The limit of 63 leaves one byte of value for the terminator, and the null fallback marks a tag
  // without usable text.
  const char* text = xml_get_string(aXml, aTag, 63, value, nullptr);
  if (!text) return aDefault;
  char* end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  if (end == text) return aDefault;
  return static_cast<T>(v);
}

}  // namespace

int16_t xml_get_int16(const char* aXml, const char* aTag, int16_t aDefault) { return XmlNumber(aXml, aTag, aDefault); }
uint16_t xml_get_uint16(const char* aXml, const char* aTag, uint16_t aDefault) {
  return XmlNumber(aXml, aTag, aDefault);
}
int32_t xml_get_int32(const char* aXml, const char* aTag, int32_t aDefault) { return XmlNumber(aXml, aTag, aDefault); }
uint32_t xml_get_uint32(const char* aXml, const char* aTag, uint32_t aDefault) {
  return XmlNumber(aXml, aTag, aDefault);
}

// The path is determined on the first call and kept, so the returned pointer stays valid across
// calls and must not be freed.
const char* get_exec_name() {
  static const std::string name = [] {
    std::error_code ec;
    return platform::module::program_path(ec).string();
  }();
  return name.c_str();
}

// Returns a pointer into get_exec_name()'s string, not a copy: /opt/app/run gives run, and a path
// without a slash is returned whole.
const char* get_process_name() {
  const char* path = get_exec_name();
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}
