// The minimal COM ABI our in-process interfaces are built on: result codes,
// 16-byte interface ids, IUnknown with reference counting, task-memory
// strings (UTF-16) and the per-thread apartment that CoInitializeEx enters.
//
// Interfaces are plain abstract structs deriving from IUnknown. Each one names
// its own id as `kIid` and its parent as `Parent`, so that an implementation
// can answer QueryInterface for the whole chain (see com::Object).
#ifndef HOSTLIBS_COM_COM_H_
#define HOSTLIBS_COM_COM_H_

#include <cstddef>
#include <cstdint>
#include <cstring>

using HRESULT = std::int32_t;
using ULONG = std::uint32_t;
using BOOL = std::int32_t;
using WCHAR = char16_t;
using LPWSTR = char16_t*;
using LPCWSTR = const char16_t*;

// Macros, as other C libraries of the process define them the same way.
#ifndef FALSE
#define FALSE 0
#endif
#ifndef TRUE
#define TRUE 1
#endif

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_ABORT = static_cast<HRESULT>(0x80004004u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_UNEXPECTED = static_cast<HRESULT>(0x8000FFFFu);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);
// HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND): no runtime to load.
constexpr HRESULT HRESULT_FILE_NOT_FOUND = static_cast<HRESULT>(0x80070002u);

constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }

struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
static_assert(sizeof(GUID) == 16);
using IID = GUID;

// The plain window types the interfaces pass: a window handle as the window
// service hands them out, and a rectangle of four 32-bit ints.
using HWND = std::uintptr_t;
struct RECT {
  std::int32_t left;
  std::int32_t top;
  std::int32_t right;
  std::int32_t bottom;
};
static_assert(sizeof(RECT) == 16);
using REFIID = const IID&;

// Ids are compared as raw bytes.
inline bool IsEqualGUID(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }

struct IUnknown {
  static constexpr IID kIid{0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
  virtual HRESULT QueryInterface(REFIID riid, void** object) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  ~IUnknown() = default;
};

// Task memory: strings that one side allocates and the other frees.
void* CoTaskMemAlloc(std::size_t size);
void CoTaskMemFree(void* memory);

// Apartments, counted per thread. The first call of a thread answers S_OK,
// later calls with the same model S_FALSE, calls with the other model
// RPC_E_CHANGED_MODE (and do not count). Every successful call is balanced by
// one CoUninitialize.
constexpr std::uint32_t COINIT_MULTITHREADED = 0x0;
constexpr std::uint32_t COINIT_APARTMENTTHREADED = 0x2;
HRESULT CoInitializeEx(void* reserved, std::uint32_t model);
void CoUninitialize();

namespace com {

// A NUL-terminated copy of `text` in task memory (nullptr when out of memory).
LPWSTR TaskMemString(const char16_t* text, std::size_t length);

// The apartment depth of the calling thread (0 when it entered none); for tests.
int ApartmentDepth();

}  // namespace com

#endif  // HOSTLIBS_COM_COM_H_
