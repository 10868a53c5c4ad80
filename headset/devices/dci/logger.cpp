/*
 * Holds the process-wide logger in an atomic pointer that is never null: installing null puts
 * g_empty back.
 */
#include "headset/devices/dci/logger.h"

#include <atomic>

namespace ulkora::dci {

namespace {
EmptyLogger g_empty;
std::atomic<Logger*> g_logger{&g_empty};
}  // namespace

Logger& logger() { return *g_logger.load(std::memory_order_acquire); }

void set_logger(Logger* l) { g_logger.store(l != nullptr ? l : &g_empty, std::memory_order_release); }

}  // namespace ulkora::dci
