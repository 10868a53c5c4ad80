// The host product's credential relay (libcredrelay.so): proxy credentials
// and the user's browser type, asked on the library's main thread.
#ifndef COMMKIT_HTTP_CM_HTTP_AUTH_TOVRIK_H_
#define COMMKIT_HTTP_CM_HTTP_AUTH_TOVRIK_H_

#include "commkit/core/cm_defines.h"
#include "commkit/http/cm_http_proxy_progress.h"

// The relay source of the process, or null when it cannot be made.
CM_EXPORT ICmHttpAuthInfoGetter* CmGetTovrikAuthInfoGetter();

#endif  // COMMKIT_HTTP_CM_HTTP_AUTH_TOVRIK_H_
