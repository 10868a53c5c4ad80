// Authenticators: each turns one challenge of a server or proxy, plus a
// user name and password, into the value of an Authorization or
// Proxy-Authorization header, counting the steps its scheme needs.
//
// Basic makes one value ("Basic" and base64 of user:password); Digest makes
// one value from an MD5 challenge (qop "auth" or none; "auth-int" is never
// offered); NTLM (cm_http_ntlm_auth.h) takes two. A step that produced
// nothing still uses itself up. In FIPS mode only Basic is made.
//
// Secrets: passwords and the values made here never reach a trace.
//
// Thread rules: an authenticator belongs to its channel's thread; its
// reference count is not locked. The client nonce of Digest comes from the
// crypto library's generator.
#ifndef COMMKIT_HTTP_CM_HTTP_AUTHENTICATOR_H_
#define COMMKIT_HTTP_CM_HTTP_AUTHENTICATOR_H_

#include <cstdint>

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_mutex.h"
#include "commkit/core/cm_reference_control.h"
#include "commkit/core/cm_string.h"

class ICmChannelHttpClient;

// The three scheme names.
CM_EXPORT extern const CCmString g_strBasicScheme;
CM_EXPORT extern const CCmString g_strDigestScheme;
CM_EXPORT extern const CCmString g_strNTLMScheme;

class CM_EXPORT ACmHttpAuthenticator : public CCmReferenceControlT<CCmMutexNullSingleThread> {
 public:
  ~ACmHttpAuthenticator() override = default;

  // One step: the header value (without the header name), empty when none
  // can be made.
  virtual CCmString GenerateCredentials(ICmChannelHttpClient* aChannel, const char* aChallenge,
                                        const char* aUsername, const char* aPassword) = 0;
  virtual int IsPreemptive() = 0;
  virtual int HaveAuthenticateComplete() = 0;
  virtual int CanUseLogonCredentials() = 0;
  virtual const char* GetSchemeName() = 0;
  virtual int GetStepsDone() = 0;

  // A new authenticator (no references yet) for the scheme word of aScheme
  // (a scheme word or a whole challenge) when that word is one of the
  // names, letter case ignored; null when none fits.
  static ACmHttpAuthenticator* GetAuthenticatorFromScheme(const CCmString& aScheme);
  // The scheme word of a challenge: its token characters up to a space, a
  // tab, a comma or the end; empty when another character follows them.
  // Every choice of scheme (the factory, the Basic and Digest steps, the
  // client's refusal of Basic) reads the word through this one rule.
  static CCmString GetSchemeFromChallenge(const CCmString& aChallenge);
  // The challenge (or scheme word) names Basic.
  static bool IsBasicChallenge(const CCmString& aChallenge);

 protected:
  virtual CCmString do_GenerateCredentials(ICmChannelHttpClient* aChannel, const char* aChallenge,
                                           const char* aUsername, const char* aPassword) = 0;
};

class CM_EXPORT CCmHttpAuthSteps : public ACmHttpAuthenticator {
 public:
  explicit CCmHttpAuthSteps(int32_t aSteps) : m_nRemainingSteps(aSteps), m_nTotalSteps(aSteps) {}
  CCmString GenerateCredentials(ICmChannelHttpClient* aChannel, const char* aChallenge, const char* aUsername,
                                const char* aPassword) override;
  int HaveAuthenticateComplete() override { return m_nRemainingSteps == 0; }
  int GetStepsDone() override { return m_nTotalSteps - m_nRemainingSteps; }

 protected:
  int32_t m_nRemainingSteps;
  int32_t m_nTotalSteps;
};

class CM_EXPORT CCmHttpBasicAuth : public CCmHttpAuthSteps {
 public:
  CCmHttpBasicAuth() : CCmHttpAuthSteps(1) {}
  int IsPreemptive() override { return 1; }
  int CanUseLogonCredentials() override { return 0; }
  const char* GetSchemeName() override { return g_strBasicScheme.c_str(); }

 protected:
  CCmString do_GenerateCredentials(ICmChannelHttpClient* aChannel, const char* aChallenge, const char* aUsername,
                                   const char* aPassword) override;
};

class CM_EXPORT CCmHttpDigestAuth : public CCmHttpAuthSteps {
 public:
  enum { ALGO_SPECIFIED = 1, ALGO_MD5 = 2, ALGO_MD5_SESS = 4 };
  enum { QOP_AUTH = 1, QOP_AUTH_INT = 2 };

  CCmHttpDigestAuth() : CCmHttpAuthSteps(1), m_dwNonceCount(0) {}
  int IsPreemptive() override { return 0; }
  int CanUseLogonCredentials() override { return 0; }
  const char* GetSchemeName() override { return g_strDigestScheme.c_str(); }

  // 1 when the challenge is well formed; realm, nonce and opaque are
  // appended to.
  static int ParseChallenge(const char* aChallenge, CCmString& aRealm, CCmString& aNonce, CCmString& aOpaque,
                            uint16_t& aAlgorithm, uint16_t& aQop);
  // Tests: the client nonce every credential uses from now on; null or
  // empty goes back to random ones.
  static void SetClientNonceForTesting(const char* aNonce);

 protected:
  CCmString do_GenerateCredentials(ICmChannelHttpClient* aChannel, const char* aChallenge, const char* aUsername,
                                   const char* aPassword) override;

 private:
  uint32_t m_dwNonceCount;
};

#endif  // COMMKIT_HTTP_CM_HTTP_AUTHENTICATOR_H_
