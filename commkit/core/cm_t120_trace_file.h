// Trace files of the older trace facility (CCmT120Trace).
//
// A trace file is a ring of text lines behind a 32-byte header. The header
// holds the offset where the next line goes, "%-31ld\n"; lines are written
// from offset 32 on, each followed by a "Current Trace Point" marker that the
// next write overwrites, and when the offset reaches the file's maximum size
// writing starts over at offset 32. The file therefore never grows much
// beyond its maximum size, and the marker shows where the newest line ends.
//
// An unshared file collects lines in memory and writes them once "lines per
// flush" lines are buffered; a shared file (one name for several processes)
// writes every line at once. Either way each write reads the offset from the
// header, writes, and rewrites the header under an exclusive lock on the
// file, so that processes writing the same file do not overwrite each other.
//
// The file is created (mode 0600, never through a symbolic link) when the
// first lines are written, not when the object is made: a program whose trace
// writes nothing leaves no file behind. A file that cannot be opened or
// written is reported once through the library's trace, the lines are
// dropped, and opening is tried again at the next write.
#ifndef COMMKIT_CORE_CM_T120_TRACE_FILE_H_
#define COMMKIT_CORE_CM_T120_TRACE_FILE_H_

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_mutex.h"
#include "commkit/core/cm_string.h"

namespace platform {
class PrivateFile;
}

// One trace file. Not thread-safe by itself: CCmT120TraceFileMgr serialises
// every call on the objects it hands out.
class CM_EXPORT CCmT120TraceFile {
 public:
  static constexpr uint32_t kHeaderSize = 32;
  static constexpr uint32_t kMaxLine = 1024;  // a longer line is cut, its line feed kept

  CCmT120TraceFile(const char* aName, uint32_t aMaxSize, int aLinesPerFlush, uint8_t aShared);
  ~CCmT120TraceFile();  // flushes

  // One line: "[date time pid tid] b:text" when both a and b are given,
  // else "[date time pid tid] text". Buffered unless the file is shared.
  void Write(const char* a, const char* b, const char* aText);
  // Writes one line at once (the shared files' way).
  void write_shared(const char* a, const char* b, const char* aText);
  // Writes the buffered lines, if any.
  void flush_buffer();
  // Flushes, then takes the new maximum size and, when it changed, the new
  // number of lines per flush (at least 1).
  void refresh_settings(uint32_t aMaxSize, int aLinesPerFlush);
  bool is_same_file(const char* aName) const;

  const CCmString& GetName() const { return m_strName; }
  uint32_t GetMaxSize() const { return m_dwMaxSize; }
  int GetLinesPerFlush() const { return m_nLinesPerFlush; }
  bool IsShared() const { return m_bShared != 0; }
  // Whether the last write ended at or beyond the maximum size, so that the
  // next one starts over behind the header.
  bool IsWrapped() const { return m_bWrapped; }
  // Whether the file could not be opened or written the last time it was
  // tried (reported once until it works again).
  bool HasFailed() const { return m_bFailed; }

 private:
  size_t FormatLine_i(char* aOut, const char* a, const char* b, const char* aText, bool aShared) const;
  bool Open_i();
  // Under the file lock: writes `aData` at the header's offset (at offset 32
  // when that reached the maximum size or `aWrapped` says so), then the
  // marker, then the new offset into the header. Returns the new offset, or
  // -1 when the file could not be opened or written.
  long WriteAtOffset_i(const char* aData, size_t aLength, bool aWrapped);
  void Fail_i(const char* aWhat, int aError);

  CCmString m_strName;
  uint32_t m_dwMaxSize;
  int m_nLinesPerFlush;
  uint8_t m_bShared;
  std::unique_ptr<platform::PrivateFile> m_pFile;
  std::vector<char> m_Buffer;  // m_nLinesPerFlush * kMaxLine + 1 bytes
  size_t m_nPos = 0;
  int m_nLines = 0;
  bool m_bWrapped = false;
  bool m_bFailed = false;
};

// The trace files of the process, one object per file name. Handles are the
// file objects as void*; a handle that the manager does not know (never
// opened, or closed) is ignored. Every call is serialised by the manager's
// mutex, also Write and refresh_settings: two traces may share one file.
class CM_EXPORT CCmT120TraceFileMgr {
 public:
  CCmT120TraceFileMgr() = default;
  // Flushes and frees every file.
  ~CCmT120TraceFileMgr();

  // The process-wide manager, made when the library is loaded and never
  // destroyed (its files are flushed when the process exits).
  static CCmT120TraceFileMgr* instance();

  // The file of that name (exact comparison) when one is open, else a new
  // one (not yet created on disk) with the manager's lines per flush. Each
  // open needs its own Close; the object goes with the last one. `aEnabled`
  // is the opener's switch, checked by the opener itself before it writes.
  void* open(const char* aName, uint32_t aMaxSize, uint8_t aShared, uint8_t aEnabled);
  void Close(void* aFile);
  void Write(void* aFile, const char* a, const char* b, const char* c);
  // Flushes every file and gives it the new settings; files opened later get
  // the lines per flush too.
  void refresh_settings(uint32_t aMaxSize, int aLinesPerFlush);
  void init_reg_filter() {}
  // Writes the buffered lines of every file; from then on, with `aUnbuffered`,
  // every line is written at once (used when the process exits).
  void FlushAll(bool aUnbuffered = false);
  int GetCount() const;

 private:
  struct Entry {
    std::unique_ptr<CCmT120TraceFile> file;
    int opens = 0;
  };
  std::list<Entry>::iterator Find_l(const void* aFile);

  std::list<Entry> m_Files;  // newest first; guarded by m_Mutex
  int m_nCount = 0;
  int m_nLinesPerFlush = 1;
  bool m_bUnbuffered = false;
  mutable CCmMutexThreadRecursive m_Mutex;
};

#endif  // COMMKIT_CORE_CM_T120_TRACE_FILE_H_
