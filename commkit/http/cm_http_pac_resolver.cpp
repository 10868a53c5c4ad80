#include "commkit/http/cm_http_pac_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "commkit/core/kvotrace.h"
#include "commkit/transport/cm_dns_resolver.h"
#include "common/task_runner/reaper.h"

namespace {

std::atomic<std::size_t> g_lookupsRunning{0};

// What the look-up threads of one call write; shared with them, since a
// thread may outlive the call.
struct LookupBatch {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> addresses;  // guarded by mu; empty: not resolved
  std::vector<bool> answered;          // guarded by mu
  std::size_t pending = 0;             // guarded by mu
};

// Runs on a look-up thread: touches only its own copies and the batch.
std::string LookUpIpv4(const CmResolverFunctions& aFns, const std::string& aName) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (aFns.getaddrinfo(aName.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) return std::string();
  std::string address;
  for (const addrinfo* it = list; it != nullptr && address.empty(); it = it->ai_next) {
    if (it->ai_family != AF_INET || it->ai_addr == nullptr) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) != nullptr) address = text;
  }
  aFns.freeaddrinfo(list);
  return address;
}

}  // namespace

std::size_t CmPacLookupsRunning() { return g_lookupsRunning.load(); }

void CmPacResolveNames(std::vector<CmPacLookup>& aNames, platform::Clock::SteadyTime aDeadline,
                       const platform::Clock& aClock) {
  if (aNames.empty()) return;
  const CmResolverFunctions fns = CmGetResolverFunctions();
  auto batch = std::make_shared<LookupBatch>();
  batch->addresses.resize(aNames.size());
  batch->answered.assign(aNames.size(), false);
  std::vector<std::thread> threads;
  threads.reserve(aNames.size());
  std::size_t refused = 0;
  for (std::size_t i = 0; i < aNames.size(); ++i) {
    aNames[i].resolved = false;
    if (g_lookupsRunning.fetch_add(1) >= kMaxPacLookupThreads) {
      g_lookupsRunning.fetch_sub(1);
      ++refused;
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(batch->mu);
      ++batch->pending;
    }
    try {
      threads.emplace_back([batch, fns, i, name = std::string(aNames[i].name)] {
        std::string address = LookUpIpv4(fns, name);
        {
          std::lock_guard<std::mutex> lock(batch->mu);
          batch->addresses[i] = std::move(address);
          batch->answered[i] = true;
          --batch->pending;
        }
        batch->cv.notify_all();
        g_lookupsRunning.fetch_sub(1);
      });
    } catch (const std::system_error&) {
      std::lock_guard<std::mutex> lock(batch->mu);
      --batch->pending;
      g_lookupsRunning.fetch_sub(1);
      ++refused;
    }
  }
  std::size_t late = 0;
  {
    std::unique_lock<std::mutex> lock(batch->mu);
    aClock.wait_until(lock, batch->cv, aDeadline, [&] { return batch->pending == 0; });
    late = batch->pending;
    for (std::size_t i = 0; i < aNames.size(); ++i) {
      if (!batch->answered[i] || batch->addresses[i].empty()) continue;
      aNames[i].address = batch->addresses[i];
      aNames[i].resolved = true;
    }
  }
  if (refused != 0) {
    CM_WARNING_TRACE("CmPacResolveNames, " << refused << " of " << aNames.size()
                                           << " names not looked up: too many look-ups at once");
  }
  if (late != 0) {
    CM_WARNING_TRACE("CmPacResolveNames, " << late << " of " << aNames.size() << " names not answered in time");
  }
  // Threads that answered are at their end; the others end when the system
  // gives up, and the reaper joins them then.
  for (std::thread& thread : threads) {
    if (late == 0) {
      thread.join();
    } else {
      parlune::tasks::join_on_reaper(std::move(thread));
    }
  }
}
