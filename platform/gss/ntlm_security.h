// NTLM security contexts through GSSAPI and its NTLMSSP mechanism
// (OID 1.3.6.1.4.1.311.2.2.10): the initiator side a client uses to answer
// an NTLM challenge, and the acceptor side a test server uses to check one.
// The mechanism makes and reads the NTLM messages; nothing here computes
// them.
//
// Credentials: an initiator runs with a user name ("DOMAIN\user" or "user")
// and password, or with the mechanism's default credentials, which stand for
// the logged-on user (from NTLMUSER and NTLM_USER_FILE when set). An
// acceptor checks against the mechanism's user file (NTLM_USER_FILE).
//
// Failures carry the GSSAPI status texts (major and minor), never a secret.
//
// Thread rules: an Initiator or Acceptor is used by one thread at a time;
// the free functions may be called from any thread.
#ifndef PLATFORM_GSS_NTLM_SECURITY_H_
#define PLATFORM_GSS_NTLM_SECURITY_H_

#include <memory>
#include <string>

namespace platform::ntlm {

// The outcome of one step of a context.
enum class Step {
  kContinue,  // send the output token and feed the peer's answer to the next step
  kComplete,  // done; the output token (possibly empty) is the last one to send
  kFailed,    // the context is unusable; `error` says why
};

// True when the GSSAPI library offers the NTLMSSP mechanism. Probed once per
// process; later calls answer from that probe.
bool mechanism_available();

// The text of the mechanism's OID, for traces.
const char* mechanism_name();

// The host's DNS domain: the canonical name of the host after its first dot,
// empty when the host has none (or the name cannot be resolved). Asked anew
// on every call.
std::string host_dns_domain();

// True when the mechanism's default (logged-on user's) credentials can be
// acquired for an initiator now.
bool default_credentials_available();

class Initiator {
 public:
  Initiator();
  ~Initiator();  // releases the context and the credentials
  Initiator(const Initiator&) = delete;
  Initiator& operator=(const Initiator&) = delete;

  // Acquires outbound credentials: for `user` ("DOMAIN\user" or "user") with
  // `password` (null: none), or the default credentials when `user` is
  // empty. False (and `error` set) on a refusal.
  bool acquire(const std::string& user, const char* password, std::string& error);
  bool has_credentials() const;

  // One step of the context: `input` is the peer's token (empty for the
  // first step); `output` receives the token to send.
  Step step(const std::string& input, std::string& output, std::string& error);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

class Acceptor {
 public:
  Acceptor();
  ~Acceptor();
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;

  // One step with the initiator's token. On kComplete `user` holds the
  // authenticated name. After kFailed the next step starts a new context.
  Step step(const std::string& input, std::string& output, std::string& user, std::string& error);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace platform::ntlm

#endif  // PLATFORM_GSS_NTLM_SECURITY_H_
