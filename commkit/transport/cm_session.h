// The one-to-many session: one message sent once, forwarded to every member
// transport on the network thread, optionally skipping one member (usually
// the one the message came from).
//
// Members are transports used on the network thread (TCP and TLS transports,
// or thread proxies); the session holds one reference on each entry and
// never closes a member that keeps up. Every member gets the whole message
// or nothing of it: a member that cannot take all of it at once (10013) is
// too slow for the fan-out, and since the rest of the message could not
// follow in order it is dropped from the session and its connection is
// closed; its sink is told with OnDisconnect(20001) on its own thread, as
// for any connection that ends by itself. Other send failures are traced
// and counted; the member's transport reports its own end.
//
// Threads: the member list is guarded by the session's mutex, so members may
// be added and removed from any thread while a distribution runs. Adding,
// removing and the session's destruction take and give back the member's
// reference on the calling thread: a member whose count belongs to the
// network thread (a TCP or TLS transport) is added and removed there, and
// the last reference of a session with such members is released there. A member's
// SendData runs on the network thread with that mutex held and must not call
// back into the session; the close of a dropped member and its OnDisconnect
// happen after the mutex is released. The reference count is atomic.
#ifndef COMMKIT_TRANSPORT_CM_SESSION_H_
#define COMMKIT_TRANSPORT_CM_SESSION_H_

#include <cstdint>
#include <vector>

#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_mutex.h"
#include "commkit/core/cm_reference_control.h"
#include "platform/no_destructor.h"

class ACmThread;
class CCmMessageBlock;
class CCmTransportParameter;

class CM_EXPORT ICmSessionOneForwardMany : public ICmReferenceControl {
 public:
  // 10008 for a null transport; the same transport may be added twice.
  virtual CmResult AddTransport(ICmTransport* aTrpt) = 0;
  // Removes the first entry of the transport; 10011 when it is none.
  virtual CmResult RemoveTransport(ICmTransport* aTrpt) = 0;
  virtual CmResult RemoveAllTransports() = 0;
  // Sends the readable bytes of the chain to every member but aExcept (may
  // be null), from any thread; the chain is advanced by its whole length and
  // 0 returned (a failed hand-over to the network thread returns its error
  // and leaves the chain untouched).
  virtual CmResult SendDataToAll(CCmMessageBlock& aData, CCmTransportParameter* aPara = nullptr,
                                 ICmTransport* aExcept = nullptr) = 0;

 protected:
  ~ICmSessionOneForwardMany() override = default;
};

class CM_EXPORT CCmSessionOneForwardMany : public ICmSessionOneForwardMany,
                                           public CCmReferenceControlT<CCmMutexThread> {
 public:
  CCmSessionOneForwardMany();

  uint32_t AddReference() override;
  uint32_t ReleaseReference() override;
  CmResult AddTransport(ICmTransport* aTrpt) override;
  CmResult RemoveTransport(ICmTransport* aTrpt) override;
  CmResult RemoveAllTransports() override;
  CmResult SendDataToAll(CCmMessageBlock& aData, CCmTransportParameter* aPara = nullptr,
                         ICmTransport* aExcept = nullptr) override;

  // Network thread: the forwarding itself.
  void Distribute_i(CCmMessageBlock& aData, CCmTransportParameter* aPara, ICmTransport* aExcept);

 protected:
  // Releases every member.
  ~CCmSessionOneForwardMany() override;

 private:
  // Network thread: takes a member that could not keep up out of the
  // session and closes it.
  void DropMember_i(ICmTransport* aTrpt);

  ACmThread* m_pThreadNetwork;
  CCmMutexThread m_Mutex;
  std::vector<ICmTransport*> m_Transports;  // guarded by m_Mutex; one reference each
};

class CM_EXPORT CCmSessionManager {
 public:
  // Lives as long as the library.
  static CCmSessionManager* Instance();

  // A new session with one reference for the caller; 10007 (and a null
  // session) when it cannot be made.
  CmResult CreateSessionForward(ICmSessionOneForwardMany*& aSession);

 private:
  friend class parlune::NoDestructor<CCmSessionManager>;
  CCmSessionManager() = default;
};

#endif  // COMMKIT_TRANSPORT_CM_SESSION_H_
