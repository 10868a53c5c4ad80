// The older exported trace facility: named categories switched in the
// configuration file, a trace file in the trace folder (see
// cm_t120_trace_file.h), and the optional outside trace library dravik
// (libdravik.so in the library's own folder), which receives category 2, 4
// and 8 texts through its info, warning and error entry points.
//
// Every text of a category that is on goes to the trace file as a line
// "<category name>:<text>"; the file is created when the first such line is
// written. The trace folder is $HOME, else $TMPDIR, else /tmp.
//
// Thread safety: load, read_config and the file writes of trace_string are
// serialised by the trace's mutex; trace_string may be called from any
// thread.
#ifndef COMMKIT_CORE_CM_T120_TRACE_H_
#define COMMKIT_CORE_CM_T120_TRACE_H_

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_mutex.h"
#include "commkit/core/cm_string.h"

struct CCmT120TraceMapEntry {
  int32_t id;
  const char* name;
  uint8_t enabled;
};

class CM_EXPORT CCmT120Trace {
 public:
  static constexpr int kCategories = 26;
  using EntryFn = void (*)(const char* format, ...);

  CCmT120Trace(const char* aTraceName, const CCmT120TraceMapEntry* aTable, const char* aFileName, uint8_t aShared);
  virtual ~CCmT120Trace();
  // Opens the trace file (computing its name and maximum size) when `aFile`
  // is given (that file is closed first) or none is open yet, then reads the
  // settings; returns 1.
  virtual int load(void* aFile);

  static CCmT120Trace* instance();
  void read_config();
  void trace_string(uint32_t aCategory, const char* aText);
  static void log_string(const char* aText);
  // $HOME, else $TMPDIR, else the runtime folder; empty (no trace file)
  // when none can serve. At most 511 characters.
  static CCmString get_trace_dir();
  static CCmString get_process_name();
  // Unloads the outside trace library.
  void Close();

  bool IsEnabled() const { return m_bEnabled.load(); }
  bool IsCategoryEnabled(int aId) const;
  CCmString GetTraceFileName() const;
  // The first trace-file handle (of CCmT120TraceFileMgr), or null.
  void* GetTraceFileHandle() const;
  uint32_t GetMaxSize() const { return m_dwMaxSize.load(); }
  int GetLinesPerFlush() const { return m_nLinesPerFlush.load(); }
  bool HasOutsideLibrary() const;

  enum Ordix { hex = 0, dec = 1 };

  // Formats into a caller's buffer, always leaving 64 characters free.
  class CM_EXPORT Text_Formator {
   public:
    Text_Formator(char* aBuffer, uint32_t aCapacity);
    virtual ~Text_Formator() = default;
    void reset();
    operator char*() { return m_pBuffer; }
    Text_Formator& operator<<(const char* aText);
    Text_Formator& operator<<(const CCmString& aText) { return *this << aText.c_str(); }
    Text_Formator& operator<<(char v) { return Number(v, "%d", "%x"); }
    Text_Formator& operator<<(unsigned char v) { return Number(v, "%d", "%x"); }
    Text_Formator& operator<<(short v) { return Number(v, "%d", "%x"); }
    Text_Formator& operator<<(unsigned short v) { return Number(v, "%d", "%x"); }
    Text_Formator& operator<<(int v) { return Number(v, "%d", "%x"); }
    Text_Formator& operator<<(unsigned int v) { return Number(v, "%u", "%x"); }
    Text_Formator& operator<<(long v) { return Number(v, "%ld", "%lx"); }
    Text_Formator& operator<<(unsigned long v) { return Number(v, "%lu", "%lx"); }
    Text_Formator& operator<<(long long v);
    Text_Formator& operator<<(double v);
    Text_Formator& operator<<(float v) { return *this << static_cast<double>(v); }
    Text_Formator& operator<<(const void* v);
    Text_Formator& operator<<(Ordix o);

   private:
    template <class T>
    Text_Formator& Number(T v, const char* decFormat, const char* hexFormat);
    void Append(const char* aText);
    char* m_pBuffer;
    uint32_t m_dwCapacity;
    uint32_t m_dwPos = 0;
    bool m_bHex = false;
  };

 protected:
  CCmString m_strTraceName;
  int m_nCategories = kCategories;
  CCmT120TraceMapEntry m_Table[kCategories];
  CCmString m_strFileName;
  uint8_t m_bShared;
  std::atomic<bool> m_bEnabled{true};
  void* m_pTraceFiles[3] = {nullptr, nullptr, nullptr};  // only the first is used; guarded by m_Mutex
  CCmString m_strTraceFile;                              // guarded by m_Mutex
  std::atomic<uint32_t> m_dwMaxSize{1048576};
  std::atomic<int> m_nLinesPerFlush{1};
  struct Library;
  std::unique_ptr<Library> m_pLibrary;  // guarded by m_Mutex
  std::atomic<EntryFn> m_pfnDebug{nullptr}, m_pfnInfo{nullptr}, m_pfnWarn{nullptr}, m_pfnError{nullptr};
  std::atomic<bool> m_bCategory[kCategories];
  mutable CCmMutexThread m_Mutex;
};

template <class T>
CCmT120Trace::Text_Formator& CCmT120Trace::Text_Formator::Number(T v, const char* decFormat, const char* hexFormat) {
  char text[64];
  std::snprintf(text, sizeof(text), m_bHex ? hexFormat : decFormat, v);
  m_bHex = false;
  Append(text);
  return *this;
}

class CM_EXPORT CCmT120Trace2 : public CCmT120Trace {
 public:
  using CCmT120Trace::CCmT120Trace;
  static CCmT120Trace2* instance();
};

// Traces "Enter " and "Leave " with the function name in category 23.
class CM_EXPORT CCmT120FuncTracer {
 public:
  explicit CCmT120FuncTracer(const char* aName);
  virtual ~CCmT120FuncTracer();

 private:
  CCmString m_strName;
};

// Text and network helpers of the trace facility.
CM_EXPORT const char* get_local_ip();
CM_EXPORT const char* get_local_ip_address();
CM_EXPORT int is_ip_address(const char* aText);
CM_EXPORT int resolve_2_ip(const char* aName, char* aOut);
CM_EXPORT uint32_t ip_2_id(const char* aText);
CM_EXPORT const char* id_2_ip(uint32_t aId);
CM_EXPORT int transport_address_parse(const char* aUrl, char* aScheme, int aSchemeSize, char* aIp, int aIpSize,
                                      uint16_t* aPort);
CM_EXPORT char* url_string_encode(const char* aText, char* aOut, int aOutSize);
// Base64 without a terminator. Both write into aOut only when the whole
// result fits in aOutSize bytes, and nothing otherwise; either way they
// return the number of bytes the result takes, so a result above aOutSize
// says the output was too short and how long it must be (aOut may be null
// with aOutSize 0 to ask for the length).
CM_EXPORT int xbase64_encode(const unsigned char* aIn, int aInLength, char* aOut, int aOutSize);
CM_EXPORT int xbase64_calc_encode_buf_size(const unsigned char* aIn, int aInLength);
CM_EXPORT void xbase64_init_decode_table();
CM_EXPORT int xbase64_decode(const char* aIn, int aInLength, unsigned char* aOut, int aOutSize);
CM_EXPORT const char* xml_get_string(const char* aXml, const char* aTag, uint16_t aMaxLength, char* aOut,
                                     const char* aFallback);
CM_EXPORT int16_t xml_get_int16(const char* aXml, const char* aTag, int16_t aDefault);
CM_EXPORT uint16_t xml_get_uint16(const char* aXml, const char* aTag, uint16_t aDefault);
CM_EXPORT int32_t xml_get_int32(const char* aXml, const char* aTag, int32_t aDefault);
CM_EXPORT uint32_t xml_get_uint32(const char* aXml, const char* aTag, uint32_t aDefault);
CM_EXPORT const char* get_exec_name();
CM_EXPORT const char* get_process_name();

#endif  // COMMKIT_CORE_CM_T120_TRACE_H_
