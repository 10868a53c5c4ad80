// For tests: replaces the plain connectors and listeners the connection
// manager makes (for a plain word, or under a framed kind for its base
// type) and records every word asked for. One seam at a time; it installs
// itself for its lifetime.
//
//   cstesting::PlainFactorySeam seam;
//   seam.makeConnector = [&](unsigned long type) -> ICmConnector* { ... };
//   ... CreateConnectionClient(CTYPE_PDU_LENGTH | 1, c) ...
//   EXPECT_EQ(seam.ConnectorWords(), std::vector<unsigned long>{1});
//
// A maker returns the object with one reference for the manager's caller,
// or null for the real one. The hooks run on the network thread; the
// recorded words may be read from any thread.
#ifndef COMMKIT_CONNSVC_TESTING_PLAIN_FACTORY_SEAM_H_
#define COMMKIT_CONNSVC_TESTING_PLAIN_FACTORY_SEAM_H_

#include <atomic>
#include <cassert>
#include <functional>
#include <mutex>
#include <vector>

#include "commkit/connsvc/cm_connection_manager.h"
#include "commkit/core/cm_interfaces.h"

namespace cstesting {

class PlainFactorySeam {
 public:
  PlainFactorySeam() {
    PlainFactorySeam* expected = nullptr;
    [[maybe_unused]] const bool first = Current().compare_exchange_strong(expected, this);
    assert(first && "one PlainFactorySeam at a time");
    CsSetPlainFactoryForTesting(&OnConnector, &OnAcceptor);
  }
  ~PlainFactorySeam() {
    CsSetPlainFactoryForTesting(nullptr, nullptr);
    Current().store(nullptr);
  }
  PlainFactorySeam(const PlainFactorySeam&) = delete;
  PlainFactorySeam& operator=(const PlainFactorySeam&) = delete;

  // Set before the manager is asked; null makers make the real objects.
  std::function<ICmConnector*(unsigned long aType)> makeConnector;
  std::function<ICmAcceptor*(unsigned long aType)> makeAcceptor;

  std::vector<unsigned long> ConnectorWords() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_connectorWords;
  }
  std::vector<unsigned long> AcceptorWords() const {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_acceptorWords;
  }

 private:
  static std::atomic<PlainFactorySeam*>& Current() {
    static std::atomic<PlainFactorySeam*> current{nullptr};
    return current;
  }
  static CmResult OnConnector(unsigned long aType, ICmConnector*& aOut) {
    PlainFactorySeam* seam = Current().load();
    if (!seam) return CM_OK;
    {
      std::lock_guard<std::mutex> lock(seam->m_mutex);
      seam->m_connectorWords.push_back(aType);
    }
    if (seam->makeConnector) aOut = seam->makeConnector(aType);
    return CM_OK;
  }
  static CmResult OnAcceptor(unsigned long aType, ICmAcceptor*& aOut) {
    PlainFactorySeam* seam = Current().load();
    if (!seam) return CM_OK;
    {
      std::lock_guard<std::mutex> lock(seam->m_mutex);
      seam->m_acceptorWords.push_back(aType);
    }
    if (seam->makeAcceptor) aOut = seam->makeAcceptor(aType);
    return CM_OK;
  }

  mutable std::mutex m_mutex;
  std::vector<unsigned long> m_connectorWords;
  std::vector<unsigned long> m_acceptorWords;
};

}  // namespace cstesting

#endif  // COMMKIT_CONNSVC_TESTING_PLAIN_FACTORY_SEAM_H_
