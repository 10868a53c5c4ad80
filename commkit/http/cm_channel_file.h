// A channel over a local file: reads it whole and hands it to the sink as
// one block between OnConnect and OnDisconnect, like a download. Used for
// configuration files given as "file" URLs.
//
// Only regular files are opened (a FIFO or device could block the thread
// or never end) and at most 1048576 bytes are read: a larger file gives
// OnConnect(10009); a file that grows past the bound while it is read ends
// with OnDisconnect(10001).
//
// Thread rules: one thread; without option 301 the read runs from that
// thread's timer queue, so no callback arrives inside AsyncOpen.
#ifndef COMMKIT_HTTP_CM_CHANNEL_FILE_H_
#define COMMKIT_HTTP_CM_CHANNEL_FILE_H_

#include <cstdio>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_mutex.h"
#include "commkit/core/cm_timer_wrapper.h"
#include "commkit/http/cm_channel_interfaces.h"

class CCmHttpUrl;

#define CM_OPT_CHANNEL_FILE_SYNC 301  // int: read inside AsyncOpen

class CM_EXPORT CCmChannelFile : public ICmChannel,
                                 public CCmReferenceControlTimerDeleteT<CCmMutexNullSingleThread>,
                                 public CCmTimerWrapperIDSink {
 public:
  static constexpr long kMaxFileSize = 1048576;

  CCmChannelFile();
  ~CCmChannelFile() override;

  uint32_t AddReference() override;
  uint32_t ReleaseReference() override;

  CmResult OpenWithSink(ICmTransportSink* aSink) override;
  ICmTransportSink* GetSink() override;
  CmResult SendData(CCmMessageBlock& aData, CCmTransportParameter* aPara = nullptr) override;
  CmResult SetOption(uint32_t aCommand, void* aArg) override;
  CmResult GetOption(uint32_t aCommand, void* aArg) override;
  CmResult Disconnect(CmResult aReason) override;
  CmResult AsyncOpen(ICmChannelSink* aSink) override;
  CmResult GetUrl(CCmHttpUrl*& aUrl) override;

  // A "file" URL: its local path. 1 when the file is open.
  int Init(CCmHttpUrl* aUrl);
  // 1 when the file is open (a regular file only).
  int Init(const CCmString& aFileName);

  void OnTimer(CCmTimerWrapperID* aId) override;

 private:
  void Read_i();
  void Close_i();

  CCmString m_strFileName;
  FILE* m_pfGet;
  ICmChannelSink* m_pSink;
  CCmTimerWrapperID m_Timer;
  int m_bSync;
};

#endif  // COMMKIT_HTTP_CM_CHANNEL_FILE_H_
