/*
 * Keeps the process-wide logger pointer, set under a mutex but read without it, so logging takes
 * no lock here.
 */
#include "libbackdrop/helper_log.h"

#include <atomic>
#include <mutex>

namespace backdrop {
namespace {

std::atomic<DVOLogger*> g_logger{nullptr};
std::mutex g_fetch_mutex;

}  // namespace

// Pairs with the release store, so a caller that sees the pointer also sees the set-up logger.
DVOLogger* helper_logger() { return g_logger.load(std::memory_order_acquire); }

bool fetch_helper_logger() {
  std::lock_guard lock(g_fetch_mutex);
  // Relaxed is enough, as the pointer is stored only under this mutex.
  if (g_logger.load(std::memory_order_relaxed) != nullptr) return false;
  g_logger.store(DVOLogger_getLogger("VelmoraVbgHelper"), std::memory_order_release);
  return true;
}

bool helper_debug_enabled() {
  DVOLogger* logger = helper_logger();
  return logger != nullptr && DVOLog_isDebugEnabled(logger) != 0;
}

void helper_log(int level, const char* file, int line, const char* function, const std::string& text) {
  DVOLogger* logger = helper_logger();
  if (logger == nullptr) return;
  // Levels from kLogDebug up are dropped unless debug is enabled; lower ones go straight to
  // DVOLog.
  if (level >= kLogDebug && DVOLog_isDebugEnabled(logger) == 0) return;
  DVOLog(logger, level, file, line, function, text.c_str());
}

}  // namespace backdrop
