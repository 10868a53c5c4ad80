// What an HTTP client channel tells the proxy manager about the proxy it
// goes through. The manager lives above the channels; until it installs
// itself here the channels tell nobody.
#ifndef COMMKIT_HTTP_CM_HTTP_PROXY_PROGRESS_H_
#define COMMKIT_HTTP_CM_HTTP_PROXY_PROGRESS_H_

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_string.h"

class CM_EXPORT ICmHttpProxyProgress {
 public:
  // Values of the proxy manager's progress states that channels report.
  enum PROCESS_STATUS { PROCESS_CONNECTING = 1, PROCESS_CONNECTED = 2, PROCESS_PASSED = 4 };

  // aHandle names the channel; called on the channel's thread.
  virtual void UpdateProxyProgress(const CCmString& aProxyHost, PROCESS_STATUS aStatus, void* aHandle) = 0;
  // The channel is going away.
  virtual void RemoveProxyAccess(void* aHandle) = 0;

 protected:
  virtual ~ICmHttpProxyProgress() = default;
};

// Null until the proxy manager installs itself (tests install a recorder).
// The object must outlive every channel that may call it.
CM_EXPORT void CmSetHttpProxyProgress(ICmHttpProxyProgress* aProgress);
CM_EXPORT ICmHttpProxyProgress* CmGetHttpProxyProgress();

#endif  // COMMKIT_HTTP_CM_HTTP_PROXY_PROGRESS_H_
