/*
 * Wraps malloc and free as task memory and keeps one apartment record per thread, so entering or
 * leaving on one thread never touches another.
 */
#include "hostlibs/com/com.h"

#include <cstdlib>

namespace {

struct Apartment {
  int depth = 0;
  std::uint32_t model = 0;
};
thread_local Apartment t_apartment;

}  // namespace

// malloc(0) may return null, which a caller would take for running out of memory.
void* CoTaskMemAlloc(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }

void CoTaskMemFree(void* memory) { std::free(memory); }

HRESULT CoInitializeEx(void*, std::uint32_t model) {
  if (model != COINIT_APARTMENTTHREADED && model != COINIT_MULTITHREADED) return E_INVALIDARG;
  if (t_apartment.depth > 0) {
    if (t_apartment.model != model) return RPC_E_CHANGED_MODE;
    ++t_apartment.depth;
    return S_FALSE;
  }
  // The model is set afresh at depth 0, so a thread that has left completely may enter with the
  // other one.
  t_apartment.model = model;
  t_apartment.depth = 1;
  return S_OK;
}

void CoUninitialize() {
  if (t_apartment.depth > 0) --t_apartment.depth;
}

namespace com {

LPWSTR TaskMemString(const char16_t* text, std::size_t length) {
  auto* copy = static_cast<LPWSTR>(CoTaskMemAlloc((length + 1) * sizeof(char16_t)));
  if (copy == nullptr) return nullptr;
  if (length > 0) std::memcpy(copy, text, length * sizeof(char16_t));
  copy[length] = u'\0';
  return copy;
}

int ApartmentDepth() { return t_apartment.depth; }

}  // namespace com
