// The channel interfaces through which users see HTTP and file channels,
// and the option ids that belong to HTTP channels.
//
// A channel is a transport that opens itself: AsyncOpen starts it and the
// outcome arrives as ICmChannelSink::OnConnect. Channels are used on one
// thread: the thread that runs their transport (cross-thread use goes
// through the transport thread proxies).
#ifndef COMMKIT_HTTP_CM_CHANNEL_INTERFACES_H_
#define COMMKIT_HTTP_CM_CHANNEL_INTERFACES_H_

#include <cstdint>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_interfaces.h"
#include "commkit/core/cm_reference_control.h"
#include "commkit/core/cm_string.h"

class CCmHttpUrl;
class CCmInetAddr;

// Option ids of HTTP channels (besides the transport's own, such as 107).
#define CM_OPT_TRANSPORT_MAX_PENDING_SEND 132  // unsigned: bytes queued before sends are refused
#define CM_OPT_CHANNEL_HTTP_NO_CONTENT_LENGTH 311  // int: no automatic Content-Length
#define CM_OPT_CHANNEL_HTTP_STREAMING 312          // int: streaming parser (CONNECT, chunks as they arrive)
#define CM_OPT_CHANNEL_HTTP_REQUEST_PER_SEND 313   // int

// The transport kind an HTTP channel reports for option 107.
#define CM_TRANSPORT_KIND_HTTP_CHANNEL 48

class ICmChannel;

class CM_EXPORT ICmChannelSink : public ICmTransportSink {
 public:
  // 0 when the channel is open, else the reason of the failure.
  virtual void OnConnect(CmResult aReason, ICmChannel* aChannelId) = 0;
};

class CM_EXPORT ICmChannel : public ICmTransport {
 public:
  // Starts the channel; the outcome arrives as OnConnect on aSink.
  virtual CmResult AsyncOpen(ICmChannelSink* aSink) = 0;
  virtual CmResult GetUrl(CCmHttpUrl*& aUrl) = 0;

 protected:
  ~ICmChannel() override = default;
};

class CM_EXPORT ICmChannelHttpClient : public ICmChannel {
 public:
  virtual CmResult SetOrAddRequestHeader(const CCmString& aHeader, const CCmString& aValue) = 0;
  virtual CmResult SetRequestMethod(const CCmString& aMethod) = 0;
  virtual CmResult SetPath(const CCmString& aPath) = 0;
  virtual CmResult GetRequestMethod(CCmString& aMethod) = 0;
  virtual CmResult GetResponseStatus(int32_t& aStatus) = 0;
  virtual CmResult GetResponseHeader(const CCmString& aHeader, CCmString& aValue) = 0;

 protected:
  ~ICmChannelHttpClient() override = default;
};

// Exists only once its connection was accepted, hence not an ICmChannel.
class CM_EXPORT ICmChannelHttpServer : public ICmTransport {
 public:
  virtual CmResult SetOrAddResponseHeader(const CCmString& aHeader, const CCmString& aValue) = 0;
  virtual CmResult SetResponseStatus(uint32_t aStatus, const CCmString& aText) = 0;
  virtual CmResult GetRequestMethod(CCmString& aMethod) = 0;
  virtual CmResult GetRequestHeader(const CCmString& aHeader, CCmString& aValue) = 0;
  virtual CmResult GetRequestPath(CCmString& aPath) = 0;
  // The connection under the channel, without an added reference.
  virtual ICmTransport* GetTcpTransport() = 0;

 protected:
  ~ICmChannelHttpServer() override = default;
};

class CM_EXPORT ICmChannelServerSink {
 public:
  // A new server channel for an accepted connection; the sink takes a
  // reference to hold it.
  virtual void OnServerCreation(ICmChannelHttpServer* aServer) = 0;

 protected:
  virtual ~ICmChannelServerSink() = default;
};

class CM_EXPORT ICmChannelServerAcceptor : public ICmReferenceControl {
 public:
  virtual CmResult StartListen(ICmChannelServerSink* aSink, const CCmInetAddr& aAddrListen, int aReuse) = 0;
  virtual CmResult StopListen(CmResult aReason) = 0;

 protected:
  ~ICmChannelServerAcceptor() override = default;
};

#endif  // COMMKIT_HTTP_CM_CHANNEL_INTERFACES_H_
