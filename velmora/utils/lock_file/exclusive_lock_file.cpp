/*
 * Opens a named mutex, waits for it in the constructor and keeps its handle until destruction; the
 * wait's outcome is readable only through owned().
 */
#include "velmora/utils/lock_file/exclusive_lock_file.h"

#include <stdexcept>
#include <system_error>

#include "platform/named_mutex.h"

namespace velmora {

exclusive_lock_file::exclusive_lock_file(const std::string& name, std::chrono::milliseconds timeout,
                                         const platform::Clock& clock) {
  std::error_code ec;
  handle = platform::NamedMutex::open(name, ec);
  if (!handle) throw std::runtime_error("Failed to open mutex: " + name);
  handle->lock_for(timeout, clock);
}

// Defined here because unique_ptr needs the complete NamedMutex to delete it.
exclusive_lock_file::~exclusive_lock_file() = default;

bool exclusive_lock_file::owned() const { return handle->owned(); }

}  // namespace velmora
