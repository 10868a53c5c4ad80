/*
 * Chooses an authenticator by the scheme word of a challenge and builds the header values for
 * Basic and Digest. CCmHttpAuthSteps::GenerateCredentials is the common entry: it counts the steps
 * and leaves the value itself to the scheme's do_GenerateCredentials. Digest first asks the
 * channel for URL and method, then splits the challenge with ParseChallenge and hashes the parts
 * with Md5Hex. A failure on the way gives an empty string. The test nonce is the one changeable
 * state shared between authenticators, and g_nonceMutex guards it.
 */
#include "commkit/http/cm_http_authenticator.h"

#include <openssl/evp.h>
#include <openssl/md5.h>
#include <openssl/rand.h>
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "commkit/core/cm_util.h"
#include "commkit/core/kvotrace.h"
#include "commkit/http/cm_channel_interfaces.h"
#include "commkit/http/cm_http_ntlm_auth.h"
#include "commkit/http/cm_http_url.h"
#include "platform/no_destructor.h"

const CCmString g_strBasicScheme("Basic");
const CCmString g_strDigestScheme("Digest");
const CCmString g_strNTLMScheme("NTLM");

namespace {

// aText is a slice of a longer string with no terminator of its own, so the lengths are compared
// first. That also keeps "auth-int" (8 characters) from matching "auth" (4).
bool EqualsNoCase(const char* aText, std::size_t aLength, const char* aWord) {
  return std::strlen(aWord) == aLength && strncasecmp(aText, aWord, aLength) == 0;
}

// CR and LF count as blanks, so a challenge spread over several lines splits like one written on a
// single line.
bool IsHeaderSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// A character of an HTTP token (the scheme word of a challenge).
bool IsTokenChar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating zero of its string, so without the test for 0 a NUL would
  // pass as a token character.
  return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// The scheme word at the start of a challenge: token characters up to a
// space, a tab, a comma or the end. Anything else right behind the word
// makes it no scheme at all (empty), so that no authenticator is chosen by
// a word the peer bent out of shape.
CCmString SchemeToken(const CCmString& aChallenge) {
  std::size_t n = 0;
  while (n < aChallenge.size() && IsTokenChar(static_cast<unsigned char>(aChallenge[n]))) ++n;
  // "Basic realm=x" stops at the space and gives "Basic"; "Basic=x" stops at the equals sign and
  // gives an empty string. A challenge that starts with a blank has n at 0 and gives an empty word
  // too.
  if (n < aChallenge.size() && aChallenge[n] != ' ' && aChallenge[n] != '\t' && aChallenge[n] != ',') {
    return CCmString();
  }
  return CCmString(aChallenge.substr(0, n));
}

// The challenge's scheme word is the scheme name, letter case ignored.
bool HasScheme(const char* aChallenge, const CCmString& aScheme) {
  if (!aChallenge) return false;
  const CCmString token = SchemeToken(CCmString(aChallenge));
  // The size test rules out prefixes and the empty word of a malformed challenge, which
  // strncasecmp over a shorter text would not do by itself.
  return token.size() == aScheme.size() && strncasecmp(token.c_str(), aScheme.c_str(), aScheme.size()) == 0;
}

// Gives 32 lower-case characters, two for each of the 16 digest bytes: the byte 0xAF becomes "af".
// An empty result can only mean that the digest call failed.
CCmString Md5Hex(const CCmString& aText) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(aText.data(), aText.size(), digest, &length, EVP_md5(), nullptr) != 1) return CCmString();
  static const char kHex[] = "0123456789abcdef";
  CCmString out;
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::mutex g_nonceMutex;
// Returns a reference to shared state, so the caller must hold g_nonceMutex for as long as it uses
// it.
CCmString& TestNonce() {
  static parlune::NoDestructor<CCmString> nonce;  // lives as long as the process
  return *nonce;
}

// 16 lower-case hex characters from the crypto library's generator.
CCmString ClientNonce() {
  {
    std::lock_guard<std::mutex> lock(g_nonceMutex);
    if (!TestNonce().empty()) return TestNonce();
  }
  unsigned char bytes[8];
  // Without random bytes the result is empty, and the Digest step then gives up instead of sending
  // a predictable nonce.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return CCmString();
  static const char kHex[] = "0123456789abcdef";
  CCmString out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool FipsMode() { return EVP_default_properties_is_fips_enabled(nullptr) != 0; }

}  // namespace

CCmString ACmHttpAuthenticator::GetSchemeFromChallenge(const CCmString& aChallenge) {
  // The word keeps the letter case the peer used, so compare it without regard to case.
  CCmString scheme = SchemeToken(aChallenge);
  CM_INFO_TRACE("ACmHttpAuthenticator::GetSchemeFromChallenge aChallenge = " << aChallenge
                                                                              << " strScheme = " << scheme);
  return scheme;
}

ACmHttpAuthenticator* ACmHttpAuthenticator::GetAuthenticatorFromScheme(const CCmString& aScheme) {
  CM_INFO_TRACE("ACmHttpAuthenticator::GetAuthenticatorFromScheme aScheme = " << aScheme);
  if (HasScheme(aScheme.c_str(), g_strBasicScheme)) return new CCmHttpBasicAuth();
  // The place of this test matters: Basic has been handled above it, while Digest and NTLM below
  // it are not reached in FIPS mode.
  if (FipsMode()) return nullptr;
  if (HasScheme(aScheme.c_str(), g_strDigestScheme)) return new CCmHttpDigestAuth();
  if (HasScheme(aScheme.c_str(), g_strNTLMScheme)) return new CCmHttpNTLMAuth();
  return nullptr;
}

bool ACmHttpAuthenticator::IsBasicChallenge(const CCmString& aChallenge) {
  return HasScheme(aChallenge.c_str(), g_strBasicScheme);
}

CCmString CCmHttpAuthSteps::GenerateCredentials(ICmChannelHttpClient* aChannel, const char* aChallenge,
                                                const char* aUsername, const char* aPassword) {
  // A finished authenticator answers with an empty string and leaves the counter at 0. Counting on
  // would make it negative, and HaveAuthenticateComplete would turn false again.
  if (HaveAuthenticateComplete()) {
    CM_ASSERTE(!HaveAuthenticateComplete());
    return CCmString();
  }
  // The count goes down only after the scheme's own code has run, so during that call GetStepsDone
  // does not yet include the current step.
  CCmString value = do_GenerateCredentials(aChannel, aChallenge, aUsername, aPassword);
  --m_nRemainingSteps;
  return value;
}

CCmString CCmHttpBasicAuth::do_GenerateCredentials(ICmChannelHttpClient* aChannel, const char* aChallenge,
                                                   const char* aUsername, const char* aPassword) {
  CM_ASSERTE_RETURN(aChannel && aChallenge, CCmString());
  CM_INFO_TRACE_THIS("CCmHttpBasicAuth::do_GenerateCredentials, Username=" << (aUsername ? aUsername : "")
                                                                          << " Password=****");
  if (!aUsername || !*aUsername) return CCmString();
  if (!HasScheme(aChallenge, g_strBasicScheme)) return CCmString();
  // A null password is treated as an empty one, and the colon is there in both cases. User "ann"
  // with password "pw" gives "ann:pw" and the value "Basic YW5uOnB3".
  CCmString plain(aUsername);
  plain += ':';
  if (aPassword) plain += aPassword;
  CCmString encoded;
  CM_Base64Encode(plain.data(), static_cast<unsigned int>(plain.size()), encoded);
  std::fill(plain.begin(), plain.end(), '\0');
  return g_strBasicScheme + " " + encoded;
}

void CCmHttpDigestAuth::SetClientNonceForTesting(const char* aNonce) {
  std::lock_guard<std::mutex> lock(g_nonceMutex);
  // Null is stored as an empty string, which ClientNonce reads as no fixed nonce.
  TestNonce() = aNonce ? aNonce : "";
}

int CCmHttpDigestAuth::ParseChallenge(const char* aChallenge, CCmString& aRealm, CCmString& aNonce,
                                      CCmString& aOpaque, uint16_t& aAlgorithm, uint16_t& aQop) {
  // Plain MD5 is the default when no algorithm is named. ALGO_SPECIFIED stays unset then, so the
  // answer does not name an algorithm either.
  aAlgorithm = ALGO_MD5;
  aQop = 0;
  if (!aChallenge) return 0;
  const std::size_t total = std::strlen(aChallenge);
  // The scheme word is not checked here; the caller has to do that first. Limiting the start to
  // the total length keeps p inside the text for a bare "Digest" of 6 characters, which parses as
  // well formed with nothing in it.
  std::size_t p = total < 7 ? total : 7;  // past "Digest" and one space
  for (;;) {
    while (p < total && (aChallenge[p] == ',' || IsHeaderSpace(aChallenge[p]))) ++p;
    // The one successful end: the text ran out between two directives. Running out within a name,
    // before a value or inside quotes returns 0.
    if (p >= total) return 1;
    const std::size_t nameStart = p;
    while (p < total && !IsHeaderSpace(aChallenge[p]) && aChallenge[p] != '=') ++p;
    if (p >= total) return 0;
    const std::size_t nameLength = p - nameStart;
    while (p < total && (IsHeaderSpace(aChallenge[p]) || aChallenge[p] == '=')) ++p;
    if (p >= total) return 0;
    std::size_t valueStart;
    std::size_t valueLength;
    // A quoted value runs to the next quote and may hold commas and blanks: "a, b" in quotes gives
    // 4 characters. An unquoted value ends at the first comma or blank.
    if (aChallenge[p] == '"') {
      valueStart = ++p;
      while (p < total && aChallenge[p] != '"') ++p;
      if (p >= total) return 0;  // no closing quote
      valueLength = p - valueStart;
      ++p;
    } else {
      valueStart = p;
      while (p < total && !IsHeaderSpace(aChallenge[p]) && aChallenge[p] != ',') ++p;
      valueLength = p - valueStart;
    }
    const char* name = aChallenge + nameStart;
    const char* value = aChallenge + valueStart;
    if (EqualsNoCase(name, nameLength, "realm")) {
      aRealm.append(value, valueLength);
    } else if (EqualsNoCase(name, nameLength, "nonce")) {
      aNonce.append(value, valueLength);
    } else if (EqualsNoCase(name, nameLength, "opaque")) {
      aOpaque.append(value, valueLength);
    } else if (EqualsNoCase(name, nameLength, "algorithm")) {
      // Assigned, not added, so the MD5 default is dropped. "MD5" ends as 3 and "MD5-sess" as 5,
      // while another name leaves 1, which the caller refuses as unsupported.
      aAlgorithm = ALGO_SPECIFIED;
      if (EqualsNoCase(value, valueLength, "MD5")) aAlgorithm |= ALGO_MD5;
      if (EqualsNoCase(value, valueLength, "MD5-sess")) aAlgorithm |= ALGO_MD5_SESS;
    } else if (EqualsNoCase(name, nameLength, "qop")) {
      // The value is a list, and each word adds its bit: "auth,auth-int" gives 3. Unknown words
      // are passed over.
      std::size_t q = 0;
      while (q < valueLength) {
        while (q < valueLength && (IsHeaderSpace(value[q]) || value[q] == ',')) ++q;
        const std::size_t tokenStart = q;
        while (q < valueLength && !IsHeaderSpace(value[q]) && value[q] != ',') ++q;
        if (EqualsNoCase(value + tokenStart, q - tokenStart, "auth")) aQop |= QOP_AUTH;
        if (EqualsNoCase(value + tokenStart, q - tokenStart, "auth-int")) aQop |= QOP_AUTH_INT;
      }
    }
    // domain, stale and unknown directives are read and ignored.
  }
}

CCmString CCmHttpDigestAuth::do_GenerateCredentials(ICmChannelHttpClient* aChannel, const char* aChallenge,
                                                    const char* aUsername, const char* aPassword) {
  CM_ASSERTE_RETURN(aChannel && aChallenge && aUsername, CCmString());
  CM_INFO_TRACE_THIS("CCmHttpDigestAuth::do_GenerateCredentials, aChannel = " << static_cast<const void*>(aChannel)
                                                                             << " aChallenge = " << aChallenge
                                                                             << " Username=" << aUsername
                                                                             << " Password=****");
  if (!*aUsername || !HasScheme(aChallenge, g_strDigestScheme)) return CCmString();
  CCmHttpUrl* url = nullptr;
  if (aChannel->GetUrl(url) != CM_OK || !url) return CCmString();
  CCmString method;
  if (aChannel->GetRequestMethod(method) != CM_OK) {
    url->ReleaseReference();
    return CCmString();
  }
  // This text goes both into the hash and into the uri field. The two must be the same, because
  // the peer repeats the calculation with the field it receives.
  const CCmString uri = method == "CONNECT" ? url->GetNameAndPort(1) : url->GetPath();
  url->ReleaseReference();

  CCmString realm;
  CCmString nonce;
  CCmString opaque;
  uint16_t algorithm = 0;
  uint16_t qop = 0;
  if (!ParseChallenge(aChallenge, realm, nonce, opaque, algorithm, qop)) {
    CM_ERROR_TRACE_THIS("CCmHttpDigestAuth::::do_GenerateCredentials, ParseChallenge() failed!");
    return CCmString();
  }
  // Removes what this code does not compute: an offer of "auth,auth-int" goes from 3 to 1, and
  // plain "auth" is used.
  qop &= static_cast<uint16_t>(~QOP_AUTH_INT);
  if (!(algorithm & (ALGO_MD5 | ALGO_MD5_SESS))) {
    CM_ERROR_TRACE_THIS(
        "CCmHttpDigestAuth::::do_GenerateCredentials, unsupported algorithm requested by Digest authentication");
    return CCmString();
  }
  // The count starts at 0 and is raised before use, so the first value is "00000001". A 32-bit
  // count needs at most 8 hex digits, which fits the buffer with its terminator.
  ++m_dwNonceCount;
  char nc[16];
  std::snprintf(nc, sizeof nc, "%08lx", static_cast<unsigned long>(m_dwNonceCount));
  const CCmString cnonce = ClientNonce();
  if (cnonce.empty()) return CCmString();
  const bool md5 = (algorithm & ALGO_MD5) != 0;

  CCmString secret = CCmString(aUsername) + ":" + realm + ":" + (aPassword ? aPassword : "");
  CCmString ha1 = Md5Hex(secret);
  std::fill(secret.begin(), secret.end(), '\0');
  // For MD5-sess the first hash is hashed again with both nonces, so the client nonce has to be
  // fixed before this line.
  if (!md5) ha1 = Md5Hex(ha1 + ":" + nonce + ":" + cnonce);
  const CCmString ha2 = Md5Hex(method + ":" + uri);
  // With qop the hash also covers the count, the client nonce and the word auth. The nc and cnonce
  // texts must be the very ones placed in the header below.
  CCmString response = qop ? Md5Hex(ha1 + ":" + nonce + ":" + nc + ":" + cnonce + ":auth:" + ha2)
                           : Md5Hex(ha1 + ":" + nonce + ":" + ha2);
  std::fill(ha1.begin(), ha1.end(), '\0');
  if (response.empty()) return CCmString();

  CCmString value = g_strDigestScheme + " username=\"" + aUsername + "\", realm=\"" + realm + "\", nonce=\"" +
                    nonce + "\", uri=\"" + uri + "\"";
  if (algorithm & ALGO_SPECIFIED) value += md5 ? ", algorithm=MD5" : ", algorithm=MD5-sess";
  value += ", response=\"" + response + "\"";
  // The peer's opaque text goes back unchanged, and the field is left out when the challenge had
  // none.
  if (!opaque.empty()) value += ", opaque=\"" + opaque + "\"";
  if (qop) value += CCmString(", qop=auth, nc=") + nc + ", cnonce=\"" + cnonce + "\"";
  return value;
}
