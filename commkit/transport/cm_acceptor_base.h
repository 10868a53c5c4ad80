// CCmAcceptorBase: what the TCP and UDP listeners share: the network thread
// and its reactor, the sink, the socket buffer sizes given to the listening
// socket (options 109 and 110) and the accept-trace interval.
//
// Thread rules: a listener belongs to the network thread. StartListen,
// StopListen, the option calls and the last ReleaseReference happen there,
// and the sink is called there. The sink is not referenced: its owner stops
// the listener before the sink goes away. The last release deletes the
// listener at once.
#ifndef COMMKIT_TRANSPORT_CM_ACCEPTOR_BASE_H_
#define COMMKIT_TRANSPORT_CM_ACCEPTOR_BASE_H_

#include <cstdint>

#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_reference_control.h"

class ACmThread;
class CCmThreadManager;

class CM_EXPORT CCmAcceptorBase : public ICmAcceptor, public CCmReferenceControlT<CCmMutexNullSingleThread> {
 public:
  CCmAcceptorBase();
  ~CCmAcceptorBase() override;

  uint32_t AddReference() override;
  uint32_t ReleaseReference() override;
  int IsConnector() override { return 0; }

  // 109 receive-buffer and 110 send-buffer length of the next StartListen
  // (a 32-bit word); 10001 for a null value or any other option.
  CmResult SetOption(uint32_t aCommand, void* aArg) override;
  CmResult GetOption(uint32_t aCommand, void* aArg) override;

 protected:
  // Deletes through the listener's own type (at once, no deferral).
  void OnReferenceDestory() override { delete this; }
  // Adds one to the accept count and says whether this connection is traced
  // (every aTraceInterval-th; never with 0).
  bool CountAccept();

  ACmThread* m_pThreadNetwork;
  ICmReactor* m_pReactorListen;
  ICmReactor* m_pReactorTransport;
  ICmAcceptorConnectorSink* m_pSink = nullptr;
  // The listening socket's buffers; 0: the system's (not set).
  uint32_t m_dwRcvBuffLen = 0;
  uint32_t m_dwSndBuffLen = 0;
  int m_nTraceInterval = 1;
  int m_nAcceptCount = 0;
  CCmThreadManager* m_pThreadManager;
};

#endif  // COMMKIT_TRANSPORT_CM_ACCEPTOR_BASE_H_
