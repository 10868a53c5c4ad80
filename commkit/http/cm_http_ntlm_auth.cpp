/*
 * Turns a server's NTLM challenge into the client's next header value by driving one security
 * context held in the object. The first successful do_GenerateCredentials call acquires
 * credentials and produces the opening token; later calls feed the server's decoded token to that
 * same context, so they must come in handshake order on the same object. An empty result means no
 * header value could be made. The host's domain is shared by all instances under a lock, while the
 * logon-credentials answer is cached per object.
 */
#include "commkit/http/cm_http_ntlm_auth.h"

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "commkit/core/cm_util.h"
#include "commkit/core/kvotrace.h"
#include "platform/no_destructor.h"
#include "platform/gss/ntlm_security.h"

namespace {

// The host's DNS domain, asked again while it is unknown (empty).
CCmString HostDomain() {
  static std::mutex mutex;
  static parlune::NoDestructor<CCmString> domain;  // lives as long as the process
  std::lock_guard<std::mutex> lock(mutex);
  if (domain->empty()) *domain = platform::ntlm::host_dns_domain();
  // Returns a copy made while the lock is still held, so callers never touch the shared string.
  return *domain;
}

}  // namespace

CCmHttpNTLMAuth::CCmHttpNTLMAuth() : CCmHttpAuthSteps(2), m_bNewConversation(1), m_nLogonCredentials(-1) {}

CCmHttpNTLMAuth::~CCmHttpNTLMAuth() = default;

int CCmHttpNTLMAuth::CanUseLogonCredentials() {
  // Either answer is kept, so a 0 is not probed again during this object's life.
  if (m_nLogonCredentials < 0) {
    m_nLogonCredentials = InitAuthorizationHeader() && platform::ntlm::default_credentials_available() ? 1 : 0;
    CM_INFO_TRACE_THIS("CCmHttpNTLMAuth::CanUseLogonCredentials, " << m_nLogonCredentials);
  }
  return m_nLogonCredentials;
}

int CCmHttpNTLMAuth::InitAuthorizationHeader() {
  if (platform::ntlm::mechanism_available()) return 1;
  CM_ERROR_TRACE("CCmHttpNTLMAuth::InitAuthorizationHeader, LoadLibrary failed! lpszDLL="
                 << platform::ntlm::mechanism_name());
  return 0;
}

CCmString CCmHttpNTLMAuth::QualifiedUserName(const CCmString& aUser, const CCmString& aDomain) {
  // With domain "corp.example", "ann" becomes "corp.example\ann", while "LAB\ann" stays as it is.
  if (aUser.find('\\') != CCmString::npos || aDomain.empty()) return aUser;
  return aDomain + "\\" + aUser;
}

CCmString CCmHttpNTLMAuth::do_GenerateCredentials(ICmChannelHttpClient* aChannel, const char* aChallenge,
                                                  const char* aUsername, const char* aPassword) {
  CM_ASSERTE_RETURN(aChannel && aChallenge && aUsername, CCmString());
  CM_INFO_TRACE_THIS("CCmHttpNTLMAuth::do_GenerateCredentials, aChannel = " << static_cast<const void*>(aChannel)
                                                                           << " aChallenge = " << aChallenge
                                                                           << " Username=" << aUsername
                                                                           << " Password=****");
  const std::size_t schemeLength = g_strNTLMScheme.size();
  // The scheme matches in any letter case, so "ntlm" passes as well as "NTLM".
  if (std::strlen(aChallenge) < schemeLength || strncasecmp(aChallenge, g_strNTLMScheme.c_str(), schemeLength) != 0) {
    return CCmString();
  }
  if (!InitAuthorizationHeader()) return CCmString();

  const char* rest = aChallenge + schemeLength;
  while (*rest == ' ') ++rest;
  CCmString input;
  // A bare "NTLM" challenge carries no token and leaves input empty.
  if (*rest) CM_Base64Decode(rest, input);

  std::string error;
  if (m_bNewConversation) {
    m_pContext = std::make_unique<platform::ntlm::Initiator>();
    CCmString user(aUsername);
    // The domain is looked up only for a name that lacks one.
    if (!user.empty() && user.find('\\') == CCmString::npos) user = QualifiedUserName(user, HostDomain());
    // An empty user name passes a null password, even if the caller supplied one.
    if (!m_pContext->acquire(user, *aUsername ? aPassword : nullptr, error)) {
      CM_ERROR_TRACE_THIS("CCmHttpNTLMAuth::do_GenerateCredentials, AcquireCredentialsHandle failed! ss=" << error);
      m_pContext.reset();
      return CCmString();
    }
    input.clear();  // the first step starts the conversation afresh
  } else if (input.empty() || !m_pContext) {
    return CCmString();
  }

  std::string token;
  const platform::ntlm::Step step = m_pContext->step(input, token, error);
  if (step == platform::ntlm::Step::kFailed) {
    CM_ERROR_TRACE_THIS("CCmHttpNTLMAuth::do_GenerateCredentials, InitializeSecurityContext failed! ss=" << error);
    return CCmString();
  }
  CCmString encoded;
  if (!token.empty()) CM_Base64Encode(token.data(), static_cast<unsigned int>(token.size()), encoded);
  std::fill(token.begin(), token.end(), '\0');
  // Reached only after a step succeeds; if the first one fails, the next call builds a new
  // context.
  m_bNewConversation = 0;
  return g_strNTLMScheme + " " + encoded;
}
