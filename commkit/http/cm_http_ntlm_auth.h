// The NTLM authenticator: carries the tokens of an NTLM security context in
// "NTLM <base64>" header values, two steps on one connection (negotiate,
// then authenticate in answer to the server's challenge token). The NTLM
// messages themselves come from the system's GSSAPI mechanism; nothing here
// computes them.
//
// Credentials: a user name "DOMAIN\user", or "user" (the host's DNS domain
// is put in front when it has one), with its password; an empty user name
// takes the mechanism's default credentials, which stand for the logged-on
// user. CanUseLogonCredentials answers 1 only when those can be acquired,
// so the client asks for a password at once where they cannot.
//
// Secrets: neither the password nor a token made here reaches a trace.
//
// Thread rules: an authenticator belongs to its channel's thread; the
// process-wide probe of the mechanism runs once, whichever thread comes
// first.
#ifndef COMMKIT_HTTP_CM_HTTP_NTLM_AUTH_H_
#define COMMKIT_HTTP_CM_HTTP_NTLM_AUTH_H_

#include <memory>

#include "commkit/http/cm_http_authenticator.h"

namespace platform::ntlm {
class Initiator;
}

class CM_EXPORT CCmHttpNTLMAuth : public CCmHttpAuthSteps {
 public:
  CCmHttpNTLMAuth();
  // Releases the security context and the credentials.
  ~CCmHttpNTLMAuth() override;

  int IsPreemptive() override { return 0; }
  int CanUseLogonCredentials() override;
  const char* GetSchemeName() override { return g_strNTLMScheme.c_str(); }

  // 1 when the NTLM mechanism is there, else 0 (and an error trace).
  static int InitAuthorizationHeader();
  // The name the mechanism is given: aUser as it stands when it holds a
  // backslash, else aDomain, "\" and aUser (aUser alone without a domain).
  static CCmString QualifiedUserName(const CCmString& aUser, const CCmString& aDomain);

 protected:
  CCmString do_GenerateCredentials(ICmChannelHttpClient* aChannel, const char* aChallenge, const char* aUsername,
                                   const char* aPassword) override;

 private:
  int m_bNewConversation;
  int m_nLogonCredentials;  // -1 until asked
  std::unique_ptr<platform::ntlm::Initiator> m_pContext;
};

#endif  // COMMKIT_HTTP_CM_HTTP_NTLM_AUTH_H_
