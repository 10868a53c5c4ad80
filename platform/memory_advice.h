// Hints to the kernel about how a process will use its memory. A hint never
// changes the bytes, and a system that does not take it ignores it.
#ifndef PLATFORM_MEMORY_ADVICE_H_
#define PLATFORM_MEMORY_ADVICE_H_

#include <cstddef>

namespace platform {

// Offers the whole huge pages (2 MiB) inside [data, data + size) for huge
// pages: memory written once, front to back, then costs a few page faults
// instead of one every 4 KiB. The partial pages at either end stay as they are.
void advise_huge_pages(const void* data, std::size_t size);

}  // namespace platform

#endif  // PLATFORM_MEMORY_ADVICE_H_
