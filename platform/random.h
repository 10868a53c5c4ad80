// Random numbers: the C library's small generator with the 15-bit range that
// Windows code relies on, and secure random bytes for anything secret.
#ifndef PLATFORM_RANDOM_H_
#define PLATFORM_RANDOM_H_

#include <cstddef>

namespace platform::random {

inline constexpr int kRandMax = 32767;

// Seeds the calling thread's generator (each thread starts as if seeded with 1).
void seed(unsigned int value);
// Next value of the calling thread's generator, in [0, kRandMax]. Not for secrets.
int rand15();

// Fills `size` bytes from the kernel's secure generator. Returns false only when
// the kernel refuses (the buffer is then zeroed).
bool secure_bytes(void* out, std::size_t size);

}  // namespace platform::random

#endif  // PLATFORM_RANDOM_H_
