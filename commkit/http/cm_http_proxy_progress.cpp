/*
 * Publishes one shared progress sink to all threads through an atomic pointer.
 */
#include "commkit/http/cm_http_proxy_progress.h"

#include <atomic>

namespace {
std::atomic<ICmHttpProxyProgress*> g_progress{nullptr};
}  // namespace

// Swaps the pointer only: the replaced sink is neither deleted nor waited for.
void CmSetHttpProxyProgress(ICmHttpProxyProgress* aProgress) { g_progress.store(aProgress); }

ICmHttpProxyProgress* CmGetHttpProxyProgress() { return g_progress.load(); }
