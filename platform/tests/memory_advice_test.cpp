#include "platform/memory_advice.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

namespace {

// The advice is only a hint: whatever range it is given (inside one page,
// across several huge pages, starting anywhere), the bytes stay as written
// and later writes land.
TEST(MemoryAdvice, HugePageAdviceKeepsEveryByte) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  for (const std::size_t size : {std::size_t{0}, std::size_t{100}, 3 * kMiB, 9 * kMiB + 7}) {
    std::string bytes;
    bytes.reserve(size + 1);
    for (std::size_t i = 0; i < size / 2; ++i) bytes.push_back(static_cast<char>(i * 31));
    platform::advise_huge_pages(bytes.data() + 1, bytes.capacity() - 1);
    for (std::size_t i = size / 2; i < size; ++i) bytes.push_back(static_cast<char>(i * 31));
    ASSERT_EQ(bytes.size(), size);
    for (std::size_t i = 0; i < size; ++i) ASSERT_EQ(bytes[i], static_cast<char>(i * 31)) << "byte " << i << " of " << size;
  }
}

}  // namespace
