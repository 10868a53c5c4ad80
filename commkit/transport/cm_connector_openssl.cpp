/*
 * Runs single client handshake steps on a transport's TLS object; a missing object counts as a
 * failed step.
 */
#include "commkit/transport/cm_connector_openssl.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

int CmSslConnectStep(CCmTransportOpenSsl* aTransport) {
  SSL* ssl = aTransport ? aTransport->GetSslPtr() : nullptr;
  if (!ssl) return SSL_ERROR_SSL;
  // Stale entries in the thread's error queue would make SSL_get_error misjudge this step.
  ERR_clear_error();
  return SSL_get_error(ssl, SSL_connect(ssl));
}

void CmSslSetConnectState(CCmTransportOpenSsl* aTransport) {
  if (SSL* ssl = aTransport ? aTransport->GetSslPtr() : nullptr) SSL_set_connect_state(ssl);
}
