/*
 * Turns trace calls into time-stamped lines and stores them in ring files on disk. A write enters
 * through the manager, which looks the handle up under its mutex and passes the texts to the file
 * object; that one formats a line and either collects it in memory or writes it straight away.
 * Both ways end in WriteAtOffset_i, where the file lock and the offset in the file's header order
 * writers from different processes. The manager counts opens per name, so an object lives until
 * its last Close.
 */
#include "commkit/core/cm_t120_trace_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <system_error>

#include "commkit/core/cm_clock.h"
#include "commkit/core/kvotrace.h"
#include "platform/no_destructor.h"
#include "platform/private_file.h"

namespace {

constexpr char kMarker[] = "************************* Current Trace Point *************************\n\n";

}  // namespace

// ------------------------------------------------------------ one file

CCmT120TraceFile::CCmT120TraceFile(const char* aName, uint32_t aMaxSize, int aLinesPerFlush, uint8_t aShared)
    : m_strName(aName ? aName : ""),
      m_dwMaxSize(aMaxSize),
      m_nLinesPerFlush(aLinesPerFlush < 1 ? 1 : aLinesPerFlush),
      m_bShared(aShared) {
  try {
    // One spare byte holds the terminator that Write puts behind the last line: 4 lines per flush
    // take 4 * 1024 + 1 = 4097 bytes.
    m_Buffer.assign(static_cast<size_t>(m_nLinesPerFlush) * kMaxLine + 1, 0);
  } catch (const std::bad_alloc&) {
    CM_ERROR_TRACE_THIS("CCmT120TraceFile::CCmT120TraceFile, no memory for the line buffer, lines per flush 1. lines="
                        << m_nLinesPerFlush);
    m_nLinesPerFlush = 1;
    m_Buffer.assign(kMaxLine + 1, 0);
  }
}

CCmT120TraceFile::~CCmT120TraceFile() { flush_buffer(); }

bool CCmT120TraceFile::is_same_file(const char* aName) const { return aName && m_strName == aName; }

// Returns the length including the line feed, at most kMaxLine. The result has no terminator; a
// caller that needs one adds it.
size_t CCmT120TraceFile::FormatLine_i(char* aOut, const char* a, const char* b, const char* aText,
                                      bool aShared) const {
  const char* text = aText ? aText : "";
  const int64_t us = CmWallMicros();
  const time_t seconds = static_cast<time_t>(us / 1000000);
  const int ms = aShared ? 0 : static_cast<int>((us / 1000) % 1000);
  struct tm t {};
  const bool timeKnown = localtime_r(&seconds, &t) != nullptr;
  if (!timeKnown) {
    t = tm{};  // month, day and time 0, the year 1900
  }
  const int month = timeKnown ? t.tm_mon + 1 : 0;
  const int year = t.tm_year + 1900;
  // Only b is printed as the prefix; a merely has to be present. Without a known time the prefix
  // is dropped as well.
  const bool both = timeKnown && a && b;
  int n;
  if (aShared) {
    const unsigned long pid = static_cast<unsigned long>(getpid());
    const unsigned long tid = static_cast<unsigned long>(gettid());
    n = both ? std::snprintf(aOut, kMaxLine, "[%02d/%02d/%04d %02d:%02d:%02d.%03d pid=%lu tid=%lu] %s:%s", month,
                             t.tm_mday, year, t.tm_hour, t.tm_min, t.tm_sec, ms, pid, tid, b, text)
             : std::snprintf(aOut, kMaxLine, "[%02d/%02d/%04d %02d:%02d:%02d.%03d pid=%lu tid=%lu] %s", month,
                             t.tm_mday, year, t.tm_hour, t.tm_min, t.tm_sec, ms, pid, tid, text);
  } else {
    const int pid = static_cast<int>(getpid());
    const int tid = static_cast<int>(gettid());
    n = both ? std::snprintf(aOut, kMaxLine, "[%02d/%02d/%04d %02d:%02d:%02d.%03d pid=%d tid=%d] %s:%s", month,
                             t.tm_mday, year, t.tm_hour, t.tm_min, t.tm_sec, ms, pid, tid, b, text)
             : std::snprintf(aOut, kMaxLine, "[%02d/%02d/%04d %02d:%02d:%02d.%03d pid=%d tid=%d] %s", month,
                             t.tm_mday, year, t.tm_hour, t.tm_min, t.tm_sec, ms, pid, tid, text);
  }
  // A line longer than kMaxLine is cut; it keeps its line feed.
  if (n < 0) n = 0;
  // snprintf returns the length the text would have had: for 3000 characters n becomes 1023, the
  // line feed replaces the terminator at index 1023, and the line takes exactly 1024 bytes.
  if (n > static_cast<int>(kMaxLine) - 1) n = static_cast<int>(kMaxLine) - 1;
  aOut[n++] = '\n';
  return static_cast<size_t>(n);
}

void CCmT120TraceFile::Write(const char* a, const char* b, const char* aText) {
  if (m_bShared) {
    write_shared(a, b, aText);
    return;
  }
  // With 2 lines per flush the size is 2049: at position 1024 a second full line still fits, as
  // 2048 is below 2049.
  if (m_nPos + kMaxLine >= m_Buffer.size()) flush_buffer();  // never overrun, whatever the count says
  m_nPos += FormatLine_i(m_Buffer.data() + m_nPos, a, b, aText, false);
  m_Buffer[m_nPos] = '\0';
  if (++m_nLines >= m_nLinesPerFlush) flush_buffer();
}

void CCmT120TraceFile::write_shared(const char* a, const char* b, const char* aText) {
  char line[kMaxLine + 1];
  const size_t length = FormatLine_i(line, a, b, aText, true);
  // The wrap flag is not passed on: another process may have started the file over since, so the
  // header alone decides where to write.
  const long offset = WriteAtOffset_i(line, length, false);
  if (offset >= 0) m_bWrapped = offset >= static_cast<long>(m_dwMaxSize);
}

void CCmT120TraceFile::flush_buffer() {
  if (m_nPos == 0) return;
  const long offset = WriteAtOffset_i(m_Buffer.data(), m_nPos, m_bWrapped);
  if (offset >= 0) m_bWrapped = offset >= static_cast<long>(m_dwMaxSize);
  // Written or not, the lines are gone: a failing file must not hold on to
  // ever more of them.
  m_nPos = 0;
  m_nLines = 0;
  m_Buffer[0] = '\0';
}

void CCmT120TraceFile::refresh_settings(uint32_t aMaxSize, int aLinesPerFlush) {
  flush_buffer();
  m_dwMaxSize = aMaxSize;
  const int lines = aLinesPerFlush < 1 ? 1 : aLinesPerFlush;
  if (lines == m_nLinesPerFlush) return;
  try {
    // Built apart and swapped in only once it exists, so a failed allocation leaves the old buffer
    // and the old count matching.
    std::vector<char> buffer(static_cast<size_t>(lines) * kMaxLine + 1, 0);
    m_Buffer.swap(buffer);
    m_nLinesPerFlush = lines;
  } catch (const std::bad_alloc&) {
    CM_ERROR_TRACE_THIS("CCmT120TraceFile::refresh_settings, no memory for the line buffer, kept "
                        << m_nLinesPerFlush << " lines per flush. lines=" << lines);
  }
}

bool CCmT120TraceFile::Open_i() {
  if (m_pFile) return true;
  std::error_code ec;
  m_pFile = platform::PrivateFile::open(m_strName.c_str(), ec);
  if (!m_pFile) {
    Fail_i("open", ec.value());
    return false;
  }
  return true;
}

// Reports only the first failure of a series; a complete write clears m_bFailed, after which a new
// failure is reported again.
void CCmT120TraceFile::Fail_i(const char* aWhat, int aError) {
  if (m_bFailed) return;
  m_bFailed = true;
  CM_ERROR_TRACE_THIS("CCmT120TraceFile::" << aWhat << ", the trace file cannot be written. name=" << m_strName
                                           << " err=" << aError);
}

// An empty name drops the data without a report. Reading the offset, writing the data and renewing
// the header share one lock, because a second process must not pick the same offset in between.
long CCmT120TraceFile::WriteAtOffset_i(const char* aData, size_t aLength, bool aWrapped) {
  if (m_strName.empty() || !Open_i()) return -1;
  std::error_code ec;
  if (!m_pFile->lock(ec)) {
    Fail_i("lock", ec.value());
    m_pFile.reset();
    return -1;
  }
  // The offset of the header; a file without a valid header (new, or not
  // ours) is written from just behind it.
  long offset = kHeaderSize;
  char header[kHeaderSize + 1] = {};
  const long got = m_pFile->read_at(0, header, kHeaderSize, ec);
  // A header counts only when all 32 bytes were read, the last is a line feed and the number is at
  // least 32, so the data cannot land inside the header.
  if (got == static_cast<long>(kHeaderSize) && header[kHeaderSize - 1] == '\n') {
    char* end = nullptr;
    const long value = std::strtol(header, &end, 10);
    if (end != header && value >= static_cast<long>(kHeaderSize)) offset = value;
  }
  // Full (the header says so, or the last write of this object reached the
  // maximum): start over behind the header.
  if (aWrapped || offset >= static_cast<long>(m_dwMaxSize)) offset = kHeaderSize;
  // The check above looks at the start, not the end: with a maximum of 1000 and an offset of 990,
  // 100 bytes still go out at 990, the header becomes 1090, and the next write begins at 32.
  const long next = offset + static_cast<long>(aLength);
  char newHeader[kHeaderSize + 1];
  // Blanks pad the number to 31 characters and the line feed makes 32, so a shorter number wipes
  // out all digits of a longer one.
  std::snprintf(newHeader, sizeof(newHeader), "%-31ld\n", next);
  // The header goes last: when the data or the marker fails, the old offset stays in place and the
  // next writer starts from there.
  const bool ok = m_pFile->write_at(static_cast<uint64_t>(offset), aData, aLength, ec) &&
                  m_pFile->write_at(static_cast<uint64_t>(next), kMarker, sizeof(kMarker) - 1, ec) &&
                  m_pFile->write_at(0, newHeader, kHeaderSize, ec);
  m_pFile->unlock();
  if (!ok) {
    Fail_i("write", ec.value());
    m_pFile.reset();  // opened afresh next time
    return -1;
  }
  m_bFailed = false;
  return next;
}

// ------------------------------------------------------------ manager

CCmT120TraceFileMgr* CCmT120TraceFileMgr::instance() {
  // Never destroyed: traces may still be written while the process's static
  // objects go away.
  static parlune::NoDestructor<CCmT120TraceFileMgr> mgr;
  return mgr.get();
}

namespace {

// Makes the manager when the library is loaded and writes out the buffered
// lines when the process exits (or the library is unloaded); lines traced
// after that are written at once.
struct TraceFileMgrAtLoad {
  TraceFileMgrAtLoad() { CCmT120TraceFileMgr::instance(); }
  ~TraceFileMgrAtLoad() { CCmT120TraceFileMgr::instance()->FlushAll(true); }
} g_traceFileMgrAtLoad;

}  // namespace

CCmT120TraceFileMgr::~CCmT120TraceFileMgr() {
  CCmMutexGuardT<CCmMutexThreadRecursive> guard(m_Mutex);
  m_Files.clear();  // each file flushes as it goes
  m_nCount = 0;
}

// The caller holds m_Mutex. The handle is only compared as an address, so one that was closed is
// not dereferenced.
std::list<CCmT120TraceFileMgr::Entry>::iterator CCmT120TraceFileMgr::Find_l(const void* aFile) {
  for (auto it = m_Files.begin(); it != m_Files.end(); ++it)
    if (it->file.get() == aFile) return it;
  return m_Files.end();
}

void* CCmT120TraceFileMgr::open(const char* aName, uint32_t aMaxSize, uint8_t aShared, uint8_t /*aEnabled*/) {
  if (!aName || !*aName) return nullptr;
  CCmMutexGuardT<CCmMutexThreadRecursive> guard(m_Mutex);
  for (Entry& e : m_Files) {
    // The first opener's maximum size and shared flag stay in force; those given with a later open
    // of the same name are ignored.
    if (e.file->is_same_file(aName)) {
      ++e.opens;
      return e.file.get();
    }
  }
  Entry entry;
  entry.file = std::make_unique<CCmT120TraceFile>(aName, aMaxSize, m_bUnbuffered ? 1 : m_nLinesPerFlush, aShared);
  entry.opens = 1;
  m_Files.push_front(std::move(entry));
  ++m_nCount;
  return m_Files.front().file.get();
}

void CCmT120TraceFileMgr::Close(void* aFile) {
  CCmMutexGuardT<CCmMutexThreadRecursive> guard(m_Mutex);
  auto it = Find_l(aFile);
  // Opened twice, the first Close takes opens from 2 to 1 and returns; the second reaches 0 and
  // lets the object go.
  if (it == m_Files.end() || --it->opens > 0) return;
  m_Files.erase(it);  // flushes
  --m_nCount;
}

void CCmT120TraceFileMgr::Write(void* aFile, const char* a, const char* b, const char* c) {
  CCmMutexGuardT<CCmMutexThreadRecursive> guard(m_Mutex);
  auto it = Find_l(aFile);
  if (it == m_Files.end()) return;
  it->file->Write(a, b, c);
  // Files opened before the switch to unbuffered may still have a larger count of lines per flush,
  // so the flush is forced here.
  if (m_bUnbuffered) it->file->flush_buffer();
}

void CCmT120TraceFileMgr::refresh_settings(uint32_t aMaxSize, int aLinesPerFlush) {
  CCmMutexGuardT<CCmMutexThreadRecursive> guard(m_Mutex);
  m_nLinesPerFlush = aLinesPerFlush < 1 ? 1 : aLinesPerFlush;
  for (Entry& e : m_Files) e.file->refresh_settings(aMaxSize, m_nLinesPerFlush);
}

void CCmT120TraceFileMgr::FlushAll(bool aUnbuffered) {
  CCmMutexGuardT<CCmMutexThreadRecursive> guard(m_Mutex);
  // A one-way switch: a later call with false still flushes but does not bring buffering back.
  if (aUnbuffered) m_bUnbuffered = true;
  for (Entry& e : m_Files) e.file->flush_buffer();
}

int CCmT120TraceFileMgr::GetCount() const {
  CCmMutexGuardT<CCmMutexThreadRecursive> guard(m_Mutex);
  return m_nCount;
}
