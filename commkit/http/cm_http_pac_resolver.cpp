#include "commkit/http/cm_http_pac_resolver.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "commkit/core/kvotrace.h"
#include "commkit/transport/cm_dns_resolver.h"
#include "platform/module.h"

namespace {

// The look-ups of the process. Never destroyed: a look-up thread nobody
// joins may end at any time, during the process's exit too; each one holds a
// share of it besides.
struct LookupPool {
  std::mutex mu;
  // A look-up ended: a slot is free and a batch has one more answer.
  std::condition_variable cv;
  std::size_t running = 0;  // guarded by mu
};

const std::shared_ptr<LookupPool>& Pool() {
  static const auto* pool = new std::shared_ptr<LookupPool>(std::make_shared<LookupPool>());
  return *pool;
}

enum class Lookup : unsigned char { kWaiting, kRunning, kAnswered, kFailed };

// What the look-up threads of one call write; shared with them, since a
// thread may outlive the call. Guarded by the pool's mutex.
struct LookupBatch {
  explicit LookupBatch(std::size_t aCount) : addresses(aCount), state(aCount, Lookup::kWaiting) {}
  std::vector<std::string> addresses;  // empty: not resolved
  std::vector<Lookup> state;
};

// Runs on a look-up thread: touches only its own copies. False for a failure
// that may pass.
bool LookUpIpv4(const CmResolverFunctions& aFns, const std::string& aName, std::string& aAddress) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = aFns.getaddrinfo(aName.c_str(), nullptr, &hints, &list);
  if (rc != 0 || list == nullptr) return rc != EAI_AGAIN && rc != EAI_MEMORY && rc != EAI_SYSTEM;
  for (const addrinfo* it = list; it != nullptr && aAddress.empty(); it = it->ai_next) {
    if (it->ai_family != AF_INET || it->ai_addr == nullptr) continue;
    char text[INET_ADDRSTRLEN] = {};
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ai_addr);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof(text)) != nullptr) aAddress = text;
  }
  aFns.freeaddrinfo(list);
  return true;
}

// A thread left to end on its own returns into this library's code: from
// the first such thread on, the library is never unloaded.
void KeepLibraryLoaded() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::error_code ec;
    const std::filesystem::path self = platform::module::module_path_of(reinterpret_cast<const void*>(&Pool), ec);
    void* handle = ec ? nullptr : dlopen(self.c_str(), RTLD_LAZY | RTLD_NOLOAD | RTLD_NODELETE);
    if (handle == nullptr) {
      CM_WARNING_TRACE("CmPacResolveNames, the library could not be kept loaded: " << (ec ? ec.message() : dlerror()));
    }
  });
}

}  // namespace

std::size_t CmPacLookupsRunning() {
  const std::shared_ptr<LookupPool>& pool = Pool();
  std::lock_guard<std::mutex> lock(pool->mu);
  return pool->running;
}

bool CmPacResolveNames(std::vector<CmPacLookup>& aNames, platform::Clock::SteadyTime aDeadline,
                       const platform::Clock& aClock) {
  for (CmPacLookup& name : aNames) {
    name.resolved = false;
    name.answered = false;
  }
  if (aNames.empty()) return true;
  const CmResolverFunctions fns = CmGetResolverFunctions();
  const std::shared_ptr<LookupPool> pool = Pool();
  auto batch = std::make_shared<LookupBatch>(aNames.size());
  std::vector<std::thread> threads(aNames.size());
  std::size_t next = 0;      // the first name not started yet
  std::size_t unstarted = 0;  // names no thread could be made for
  std::unique_lock<std::mutex> lock(pool->mu);
  auto ended = [&] {
    for (Lookup state : batch->state) {
      if (state == Lookup::kRunning) return false;
    }
    return next == aNames.size();
  };
  auto startWhatFits = [&] {
    for (; next < aNames.size() && pool->running < kMaxPacLookupThreads; ++next) {
      try {
        threads[next] = std::thread([pool, batch, fns, i = next, name = std::string(aNames[next].name)] {
          std::string address;
          const bool answered = LookUpIpv4(fns, name, address);
          {
            std::lock_guard<std::mutex> guard(pool->mu);
            batch->addresses[i] = std::move(address);
            batch->state[i] = answered ? Lookup::kAnswered : Lookup::kFailed;
            --pool->running;
          }
          pool->cv.notify_all();
        });
      } catch (const std::system_error&) {
        batch->state[next] = Lookup::kFailed;
        ++unstarted;
        continue;
      }
      batch->state[next] = Lookup::kRunning;
      ++pool->running;
    }
  };
  startWhatFits();
  while (!ended()) {
    // Woken when one of ours answers or any look-up ends and frees a slot.
    const bool woken = aClock.wait_until(lock, pool->cv, aDeadline, [&] {
      return ended() || (next < aNames.size() && pool->running < kMaxPacLookupThreads);
    });
    if (!woken || aClock.steady_now() >= aDeadline) break;
    startWhatFits();
  }
  std::size_t refused = aNames.size() - next;
  std::size_t late = 0;
  std::size_t failed = 0;
  for (std::size_t i = 0; i < aNames.size(); ++i) {
    switch (batch->state[i]) {
      case Lookup::kAnswered:
        aNames[i].answered = true;
        if (!batch->addresses[i].empty()) {
          aNames[i].address = batch->addresses[i];
          aNames[i].resolved = true;
        }
        break;
      case Lookup::kRunning: ++late; break;
      case Lookup::kFailed: ++failed; break;
      case Lookup::kWaiting: break;
    }
  }
  lock.unlock();
  failed -= unstarted;
  refused += unstarted;
  if (refused != 0) {
    CM_WARNING_TRACE("CmPacResolveNames, " << refused << " of " << aNames.size()
                                           << " names not looked up: too many look-ups at once");
  }
  if (late != 0) {
    CM_WARNING_TRACE("CmPacResolveNames, " << late << " of " << aNames.size() << " names not answered in time");
  }
  if (failed != 0) {
    CM_WARNING_TRACE("CmPacResolveNames, " << failed << " of " << aNames.size()
                                           << " names failed for now (the name servers may answer later)");
  }
  // Threads that answered are at their end; the others end when the system
  // gives up, on their own.
  for (std::size_t i = 0; i < threads.size(); ++i) {
    if (!threads[i].joinable()) continue;
    if (i < aNames.size() && aNames[i].answered) {
      threads[i].join();
      continue;
    }
    lock.lock();
    const bool running = batch->state[i] == Lookup::kRunning;
    lock.unlock();
    if (running) {
      KeepLibraryLoaded();
      threads[i].detach();
    } else {
      threads[i].join();
    }
  }
  return refused == 0 && late == 0 && failed == 0;
}
