/*
 * Shrinks a buffer to 2 MiB bounds and passes what remains to madvise.
 */
#include "platform/memory_advice.h"

#include <sys/mman.h>

#include <cstdint>

namespace platform {

void advise_huge_pages(const void* data, std::size_t size) {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto first = reinterpret_cast<std::uintptr_t>(data);
  // 5 MiB starting at 1 MiB gives begin 2 MiB and end 6 MiB.
  const std::uintptr_t begin = (first + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t end = (first + size) & ~(kHuge - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace platform
