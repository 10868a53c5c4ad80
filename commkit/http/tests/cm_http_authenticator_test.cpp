// Basic and Digest header values against the published worked examples, the
// scheme word and factory rules, and the step counting.
#include "commkit/http/cm_http_authenticator.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>

#include "commkit/core/cm_thread_manager.h"
#include "commkit/core/tests/test_support.h"
#include "commkit/http/cm_channel_http_client.h"
#include "commkit/http/cm_http_url.h"
#include "commkit/transport/tests/connector_test_support.h"
#include "hostlibs/dvologger/testing/capture.h"

namespace {

using cmtest::OnNet;

// Lower-case hex, two digits per byte, high half first: 0xd4 becomes d4, and 16 bytes become 32
// characters. The case matters because these texts are hashed again to form a Digest response.
std::string Md5(const std::string& text) {
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), d, &n, EVP_md5(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

// A client channel for a URL and method: the authenticator reads both from it.
class AuthenticatorTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_NE(CCmThreadManager::Instance(), nullptr); }
  void TearDown() override {
    // The client nonce is set for the whole class, not for one object. Clearing it keeps a fixed
    // value out of later tests, above all the one that expects random nonces.
    CCmHttpDigestAuth::SetClientNonceForTesting(nullptr);
    // The channel is null when a test never called Make() or Make() failed early.
    if (channel) {
      OnNet([&] {
        channel->Disconnect(CM_OK);
        channel->ReleaseReference();
        return CM_OK;
      });
    }
  }
  // Builds the channel through OnNet, as TearDown closes and releases it. The test keeps one
  // reference to the channel until then.
  void Make(const std::string& url, const std::string& method = "GET") {
    ASSERT_EQ(OnNet([&] {
                auto* u = new CCmHttpUrl();
                u->AddReference();
                const int ok = u->Init(url);
                channel = new CCmChannelHttpClient(u, 0u);
                channel->AddReference();
                // The channel has been built from the URL by now, so the reference held during
                // set-up can go.
                u->ReleaseReference();
                // A bad URL is reported only after the references are settled, so TearDown can
                // still release the channel.
                if (!ok) return CM_ERROR_FAILURE;
                return channel->SetRequestMethod(method);
              }),
              CM_OK);
  }
  // One step of a fresh authenticator for the challenge's scheme word.
  std::string Step(const std::string& challenge, const char* user, const char* password) {
    // A new authenticator each time means that its step count starts at 0. One object answers a
    // single challenge, as BasicValues shows.
    ACmHttpAuthenticator* auth =
        ACmHttpAuthenticator::GetAuthenticatorFromScheme(ACmHttpAuthenticator::GetSchemeFromChallenge(challenge));
    // The marker differs from the empty string, which an authenticator returns when it refuses a
    // challenge.
    if (!auth) return "<none>";
    auth->AddReference();
    // The value is copied into a string before the reference is released, so it does not depend on
    // the authenticator living on.
    const std::string value = auth->GenerateCredentials(channel, challenge.c_str(), user, password);
    auth->ReleaseReference();
    return value;
  }
  CCmChannelHttpClient* channel = nullptr;
};

TEST(AuthenticatorSchemes, SchemeWordAndFactory) {
  EXPECT_EQ(ACmHttpAuthenticator::GetSchemeFromChallenge("Digest realm=\"r\", nonce=\"n\""), "Digest");
  EXPECT_EQ(ACmHttpAuthenticator::GetSchemeFromChallenge("NTLM"), "NTLM");
  EXPECT_EQ(ACmHttpAuthenticator::GetSchemeFromChallenge(""), "");
  // The word is a token: it ends at a space, a tab or a comma, and is no
  // word at all when anything else follows its token characters.
  struct Word {
    const char* challenge;
    const char* scheme;
  };
  // Hyphen, underscore, dot and digits belong to a word. An equals sign or a control character
  // right after it spoils the whole word, and a leading space leaves no word at all.
  const Word words[] = {
      {"Negotiate, NTLM", "Negotiate"}, {"Basic\trealm=\"p\"", "Basic"}, {"Basic,realm=p", "Basic"},
      {"BasicX realm=\"p\"", "BasicX"},  {"Basic\x01realm", ""},         {"Basic=x", ""},
      {" Basic realm", ""},               {"x-Scheme_1.2 a", "x-Scheme_1.2"},
  };
  for (const Word& w : words) EXPECT_EQ(ACmHttpAuthenticator::GetSchemeFromChallenge(w.challenge), w.scheme) << w.challenge;
  struct Case {
    const char* scheme;
    const char* name;  // null: none made
  };
  // The whole word names the scheme: a longer word is another scheme.
  const Case cases[] = {
      {"basic", "Basic"},   {"BASICx", nullptr},  {"Bas", nullptr},        {"Negotiate", nullptr},
      {"Digest", "Digest"}, {"dIgEsT", "Digest"}, {"Negotiate,", nullptr}, {"", nullptr},
      {"Basic\trealm=\"p\"", "Basic"}, {"Digestive", nullptr}, {"Basic\x01", nullptr},
  };
  for (const Case& c : cases) {
    // The factory applies the same word rule to its argument and ignores case, so dIgEsT is found
    // and a text with a tab and a realm after Basic still works. Negotiate is a proper word but
    // has no authenticator.
    ACmHttpAuthenticator* auth = ACmHttpAuthenticator::GetAuthenticatorFromScheme(c.scheme);
    if (!c.name) {
      EXPECT_EQ(auth, nullptr) << c.scheme;
      continue;
    }
    ASSERT_NE(auth, nullptr) << c.scheme;
    // The factory's result is held by this reference, and the release at the end of the loop gives
    // it up.
    auth->AddReference();
    EXPECT_STREQ(auth->GetSchemeName(), c.name);
    // Basic can be sent before any challenge. Digest cannot, because its response needs the
    // server's nonce.
    EXPECT_EQ(auth->IsPreemptive(), std::string(c.name) == "Basic" ? 1 : 0);
    EXPECT_EQ(auth->CanUseLogonCredentials(), 0);
    EXPECT_EQ(auth->GetStepsDone(), 0);
    EXPECT_EQ(auth->HaveAuthenticateComplete(), 0);
    auth->ReleaseReference();
  }
}

TEST_F(AuthenticatorTest, BasicValues) {
  Make("http://www.example.com/");
  // The worked example of the Basic scheme's definition.
  EXPECT_EQ(Step("Basic realm=\"WallyWorld\"", "Aladdin", "open sesame"), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
  // A missing password counts as empty, and the colon is still written. The scheme comes back as
  // Basic however the challenge spelled it.
  EXPECT_EQ(Step("basic", "user", nullptr), "Basic dXNlcjo=");  // "user:"
  // An empty or null user name gives no value at all, unlike an empty password.
  EXPECT_EQ(Step("Basic", "", "pw"), "");
  EXPECT_EQ(Step("Basic", nullptr, "pw"), "");

  ACmHttpAuthenticator* auth = ACmHttpAuthenticator::GetAuthenticatorFromScheme("Basic");
  ASSERT_NE(auth, nullptr);
  auth->AddReference();
  EXPECT_EQ(auth->GenerateCredentials(channel, "Digest x", "u", "p"), "");  // wrong scheme still uses the step
  EXPECT_EQ(auth->HaveAuthenticateComplete(), 1);
  // The capture starts after the first call, so the assertion trace can come only from the second.
  dvologger::testing::Capture capture;
  EXPECT_EQ(auth->GenerateCredentials(channel, "Basic", "u", "p"), "");
  EXPECT_TRUE(capture.contains("Assert failed: !HaveAuthenticateComplete()"));
  // The refused second call must not count as another step.
  EXPECT_EQ(auth->GetStepsDone(), 1);
  auth->ReleaseReference();
}

const char kRfcChallenge[] =
    "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
    "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

// The client nonce goes into the response hash, so it has to be fixed before the step for the
// result to be a known text.
TEST_F(AuthenticatorTest, DigestWorkedExample) {
  Make("http://www.nowhere.org/dir/index.html");
  CCmHttpDigestAuth::SetClientNonceForTesting("0a4f113b");
  // The whole header is compared, including order and quoting: qop and nc go without quotes,
  // cnonce with them. The challenge offers auth and auth-int, and auth is chosen.
  EXPECT_EQ(Step(kRfcChallenge, "Mufasa", "Circle Of Life"),
            "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
            "uri=\"/dir/index.html\", response=\"6629fae49393a05397450978507c4ef1\", "
            "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", qop=auth, nc=00000001, cnonce=\"0a4f113b\"");
}

TEST_F(AuthenticatorTest, DigestVariants) {
  Make("http://h.test/p?q=1");
  CCmHttpDigestAuth::SetClientNonceForTesting("00112233aabbccdd");
  const std::string ha1 = Md5("u:r:pw");
  // The query string belongs to the hashed request target. Both hashes serve all the variants
  // below, since user, realm, method and URL stay the same.
  const std::string ha2 = Md5("GET:/p?q=1");
  // No algorithm, no qop: the short form, and none of those directives.
  EXPECT_EQ(Step("Digest realm=\"r\", nonce=\"n\"", "u", "pw"),
            "Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"/p?q=1\", response=\"" + Md5(ha1 + ":n:" + ha2) +
                "\"");
  // Only auth-int offered: answered without qop; algorithm written back.
  EXPECT_EQ(Step("Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\", algorithm=md5", "u", "pw"),
            "Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"/p?q=1\", algorithm=MD5, response=\"" +
                Md5(ha1 + ":n:" + ha2) + "\"");
  // MD5-sess with qop auth.
  const std::string sess = Md5(ha1 + ":n:00112233aabbccdd");
  // The session variant puts a hash of the first hash, the nonce and the client nonce in place of
  // the plain first hash. With qop, the count 00000001, the client nonce and the word auth join
  // the response input.
  EXPECT_EQ(Step("Digest realm=\"r\", nonce=\"n\", qop=auth, algorithm=MD5-sess", "u", "pw"),
            "Digest username=\"u\", realm=\"r\", nonce=\"n\", uri=\"/p?q=1\", algorithm=MD5-sess, response=\"" +
                Md5(sess + ":n:00000001:00112233aabbccdd:auth:" + ha2) +
                "\", qop=auth, nc=00000001, cnonce=\"00112233aabbccdd\"");
  // Refusals: another algorithm, no closing quote, no user, wrong scheme.
  EXPECT_EQ(Step("Digest realm=\"r\", nonce=\"n\", algorithm=SHA-256", "u", "pw"), "");
  EXPECT_EQ(Step("Digest realm=\"r, nonce=\"n", "u", "pw"), "");
  EXPECT_EQ(Step("Digest realm=\"r\", nonce=\"n\"", "", "pw"), "");
  // A directive name without an equals sign fails the parse, so no value is made.
  EXPECT_EQ(Step("Digest realm", "u", "pw"), "");
}

// For CONNECT the target is host and port, so the path is left out and the port is written even
// though the URL names none. The second check makes sure that the response hashes the same text
// that the uri directive shows.
TEST_F(AuthenticatorTest, DigestUriOfConnectIsHostAndPort) {
  Make("http://tunnel.test/ignored", "CONNECT");
  CCmHttpDigestAuth::SetClientNonceForTesting("00112233aabbccdd");
  const std::string value = Step("Digest realm=\"r\", nonce=\"n\"", "u", "pw");
  EXPECT_NE(value.find("uri=\"tunnel.test:80\""), std::string::npos) << value;
  EXPECT_NE(value.find(Md5(Md5("u:r:pw") + ":n:" + Md5("CONNECT:tunnel.test:80"))), std::string::npos);
}

TEST_F(AuthenticatorTest, DigestClientNoncesAreRandomHex) {
  Make("http://h.test/");
  auto cnonce = [&] {
    const std::string v = Step("Digest realm=\"r\", nonce=\"n\", qop=auth", "u", "pw");
    const std::size_t at = v.find("cnonce=\"");
    // Eight characters lead up to the nonce and one closing quote ends the header, which works
    // because cnonce comes last. With 16 digits, 25 characters remain from the match, and 25 - 9 =
    // 16.
    return at == std::string::npos ? std::string() : v.substr(at + 8, v.size() - at - 9);
  };
  const std::string a = cnonce();
  const std::string b = cnonce();
  // Sixteen hex digits are eight bytes, so two random nonces being equal by chance is practically
  // ruled out.
  ASSERT_EQ(a.size(), 16u) << a;
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

TEST(DigestParse, ChallengeFields) {
  // A repeated realm is joined, a and b giving ab, and qop words may be separated by a space. An
  // algorithm of 2 goes with none being named and 5 with MD5-SESS in either case. SHA-256 parses
  // with 1 here, and is refused only when a value is to be generated.
  struct Case {
    const char* challenge;
    int ok;
    const char* realm;
    uint16_t algorithm;
    uint16_t qop;
  };
  const Case cases[] = {
      {"Digest realm=\"a\", realm=\"b\"", 1, "ab", 2, 0},
      {"Digest realm=a,qop=\"auth-int auth\"", 1, "a", 2, 3},
      {"Digest algorithm=\"MD5-SESS\", stale=true, domain=\"/x\"", 1, "", 5, 0},
      {"Digest algorithm=SHA-256", 1, "", 1, 0},
      {"Digest realm=\"open", 0, "", 2, 0},
      {"Digest realm", 0, "", 2, 0},
      {"Digest realm=", 0, "", 2, 0},
      {"Digest ", 1, "", 2, 0},
  };
  for (const Case& c : cases) {
    CCmString realm, nonce, opaque;
    // No row expects algorithm 0, so a match proves that the parser set it.
    uint16_t algorithm = 0, qop = 0;
    EXPECT_EQ(CCmHttpDigestAuth::ParseChallenge(c.challenge, realm, nonce, opaque, algorithm, qop), c.ok)
        << c.challenge;
    // After a failed parse the outputs are not compared, so the last three columns of those rows
    // carry no meaning.
    if (!c.ok) continue;
    EXPECT_EQ(realm, c.realm) << c.challenge;
    EXPECT_EQ(algorithm, c.algorithm) << c.challenge;
    EXPECT_EQ(qop, c.qop) << c.challenge;
  }
}

TEST_F(AuthenticatorTest, NoSecretInTraces) {
  Make("http://h.test/");
  dvologger::testing::Capture capture;
  const std::string basic = Step("Basic", "u", "s3cr3t-pw");
  const std::string digest = Step("Digest realm=\"r\", nonce=\"n\", qop=auth", "u", "s3cr3t-pw");
  // These checks must stop the test: an empty value would make the substr calls below throw or
  // leave nothing to search for.
  ASSERT_FALSE(basic.empty());
  ASSERT_FALSE(digest.empty());
  // The directive name, equals sign and quote take 10 characters, and the MD5 response after them
  // takes 32.
  const std::string response = digest.substr(digest.find("response=\"") + 10, 32);
  for (const std::string& text : capture.texts()) {
    EXPECT_EQ(text.find("s3cr3t-pw"), std::string::npos) << text;
    // Skipping the six characters of the scheme and its space leaves the Base64 text, from which
    // name and password can be read back, so it counts as a secret too.
    EXPECT_EQ(text.find(basic.substr(6)), std::string::npos) << text;
    EXPECT_EQ(text.find(response), std::string::npos) << text;
  }
}

}  // namespace
