// The block behind every Memory the API hands out.
#pragma once

#include "deps/bgfx/bgfx.h"

namespace bgfx::detail {

struct MemoryBlock : Memory {
  ReleaseFn release_fn = nullptr;  // called for makeRef blocks when consumed
  void* user_data = nullptr;
  bool owned = false;              // data was allocated by us (freed with the block)
  ~MemoryBlock() {
    if (owned) delete[] data;
  }
};

}  // namespace bgfx::detail
