// The part the HTTP client and server channels share: it sits on one
// transport as that transport's sink, owns the request and response heads,
// lets the subclass parse what arrives, forwards the transport's callbacks
// to the channel's user, queues what the transport has not taken yet, and
// handles the options of HTTP channels.
//
// Sending: SendData_i hands data to the transport; what the transport does
// not take is copied once into a pending chain and sent from OnSend, before
// the user hears OnSend. The result is the transport's: 0 when it took
// everything, 10013 when the rest was queued. Either way the caller's chain
// is consumed (its readable length is 0) and the caller never resends it.
// 10013 with the chain left unread means that nothing was taken because
// more than the pending bound (option 132) is waiting already: the caller
// keeps the data and offers it again after OnSend.
//
// Closing: CloseAfterPending_i (the server channel's Disconnect) delivers
// the queue first: the user's sink is dropped at once, later sends fail with
// 10002, and the transport is disconnected with the reason once the pending
// chain has gone out (or at once when nothing is pending). Meanwhile the
// channel holds a reference on itself; a transport that ends first ends the
// wait. A queue still not gone kCloseDrainSeconds after the close (one
// limit from the close, however much the peer takes meanwhile) ends it too:
// the rest is dropped and the transport disconnected, so a peer that stops
// reading, or reads a trickle, holds neither the connection nor the queue
// for longer than that. The limit runs on the
// channel thread's timer queue, so tests drive it through the library's
// clock seam. Close_t (and so the client channel's Disconnect) drops the
// queue.
//
// Thread safety: none; a channel is used on the thread that runs its
// transport. No reference is held on the sink or on the outer channel.
#ifndef COMMKIT_HTTP_CM_CHANNEL_HTTP_BASE_H_
#define COMMKIT_HTTP_CM_CHANNEL_HTTP_BASE_H_

#include <cstdint>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_message_block.h"
#include "commkit/core/cm_timer_wrapper.h"
#include "commkit/http/cm_channel_interfaces.h"
#include "commkit/http/cm_http_head.h"

class CM_EXPORT CCmChannelHttpBase : public ICmTransportSink, public CCmTimerWrapperIDSink {
 public:
  static constexpr uint32_t kDefaultMaxPendingSend = 1048576;
  // How long a close waits, from the close, for the queue to go out.
  static constexpr int32_t kCloseDrainSeconds = 30;

  // aChannel is the outer channel object named to the sink in callbacks.
  explicit CCmChannelHttpBase(ICmTransport* aChannel);
  CCmChannelHttpBase(const CCmChannelHttpBase& other);
  CCmChannelHttpBase& operator=(const CCmChannelHttpBase& other);

  void OnReceive(CCmMessageBlock& aData, ICmTransport* aTrptId, CCmTransportParameter* aPara = nullptr) override;
  void OnSend(ICmTransport* aTrptId, CCmTransportParameter* aPara = nullptr) override;
  void OnDisconnect(CmResult aReason, ICmTransport* aTrptId) override;
  ~CCmChannelHttpBase() override;
  // The close's drain limit ran out (see "Closing").
  void OnTimer(CCmTimerWrapperID* aId) override;

 protected:
  // Parses what arrived, advancing the chain's read position over what it
  // used. 0: done (bytes left unread go to the sink as they are); 10013:
  // wait for more; anything else fails the channel with that reason.
  virtual CmResult ParserHttpProtocol_t(CCmMessageBlock& aData) = 0;
  // Disconnects and releases the transport (when set) and clears the sink;
  // the transport's result, or 0.
  virtual CmResult Close_t(CmResult aReason);

  CmResult SendData_i(CCmMessageBlock& aData);
  // See "Closing" above; 0, or Close_t's result when nothing is pending.
  CmResult CloseAfterPending_i(CmResult aReason);
  bool IsClosingAfterPending_i() const { return m_bCloseAfterPending != 0; }
  CmResult SetContentLength_i(CCmHttpHeaderArray& aHead, CCmMessageBlock* aBody);
  CmResult GetOption_i(uint32_t aCommand, void* aArg);
  CmResult SetOption_i(uint32_t aCommand, void* aArg);

  // Takes a reference on aTransport and releases the one held before.
  void SetTransport_i(ICmTransport* aTransport);
  uint32_t GetPendingLength_i() const { return m_pmbPending ? m_pmbPending->GetChainedLength() : 0; }

  CCmHttpRequestHead m_RequestHead;
  CCmHttpResponseHead m_ResponseHead;
  ICmTransport* m_pChannel;
  ICmTransportSink* m_pSink;
  ICmTransport* m_pTransport;
  int m_bFirstSend;
  CCmMessageBlock* m_pmbPending;
  uint32_t m_dwMaxPendingSend;
  int m_bNoContentLength;
  int m_nRequestPerSend;

 private:
  // Sends the pending chain; the transport's result.
  CmResult SendPending_i();
  // Ends a close that waited for the pending chain: clears the flag, stops
  // the drain limit and reports whether it was set (the caller then drops
  // the self-reference as its last step).
  bool EndCloseAfterPending_i();
  // Starts the drain limit of a waiting close.
  void ArmDrainLimit_i();

  int m_bCloseAfterPending = 0;
  CmResult m_CloseReason = CM_OK;
  CCmTimerWrapperID m_DrainTimer;
};

#endif  // COMMKIT_HTTP_CM_CHANNEL_HTTP_BASE_H_
