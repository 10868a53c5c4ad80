/*
 * Drives both sides of an NTLM exchange through GSSAPI, with the library's handles kept in a State
 * struct per object. An Initiator must acquire credentials before step will run; each step feeds
 * the peer's token to the library and returns the token to send back, until the library stops
 * asking for more. An Acceptor gets its credentials inside its first step and reads the user name
 * once the exchange is complete. When the library refuses a token, the context is dropped but the
 * credentials stay. The release helpers reset a handle to its empty value, so they can be called
 * again.
 */
#include "platform/gss/ntlm_security.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <netdb.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <mutex>

namespace platform::ntlm {

namespace {

// 1.3.6.1.4.1.311.2.2.10 in DER.
gss_OID_desc g_ntlmOid = {10, const_cast<char*>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};
gss_OID_set_desc g_ntlmSet = {1, &g_ntlmOid};

// The mechanism asks for a target; NTLM itself does not bind to one.
constexpr char kTarget[] = "InetSvcs";

// gss_display_status gives one message per call and sets context to nonzero while more are left.
// Messages are joined with "; ", except at the start or right after an opening bracket: two major
// texts and one minor text become "a; b (c)".
void AppendStatus(std::string& out, OM_uint32 code, int type, gss_OID mech) {
  OM_uint32 context = 0;
  do {
    OM_uint32 minor = 0;
    gss_buffer_desc text = GSS_C_EMPTY_BUFFER;
    if (GSS_ERROR(gss_display_status(&minor, code, type, mech, &context, &text))) return;
    if (!out.empty() && out.back() != '(') out += "; ";
    out.append(static_cast<const char*>(text.value), text.length);
    gss_release_buffer(&minor, &text);
  } while (context != 0);
}

// "<what>: <major text> (<minor text>)".
std::string StatusText(const char* what, OM_uint32 major, OM_uint32 minor) {
  std::string out;
  AppendStatus(out, major, GSS_C_GSS_CODE, GSS_C_NO_OID);
  // Minor codes have meaning only within a mechanism, so this lookup names the NTLM one; the major
  // code above is common to all mechanisms.
  if (minor != 0) {
    out += " (";
    AppendStatus(out, minor, GSS_C_MECH_CODE, &g_ntlmOid);
    out += ")";
  }
  return std::string(what) + ": " + out;
}

bool ImportName(const char* text, std::size_t length, gss_OID type, gss_name_t& name, std::string& error) {
  gss_buffer_desc buffer{length, const_cast<char*>(text)};
  OM_uint32 minor = 0;
  const OM_uint32 major = gss_import_name(&minor, &buffer, type, &name);
  if (GSS_ERROR(major)) {
    error = StatusText("gss_import_name", major, minor);
    name = GSS_C_NO_NAME;
    return false;
  }
  return true;
}

void ReleaseName(gss_name_t& name) {
  OM_uint32 minor = 0;
  if (name != GSS_C_NO_NAME) gss_release_name(&minor, &name);
  name = GSS_C_NO_NAME;
}

void ReleaseCred(gss_cred_id_t& cred) {
  OM_uint32 minor = 0;
  if (cred != GSS_C_NO_CREDENTIAL) gss_release_cred(&minor, &cred);
  cred = GSS_C_NO_CREDENTIAL;
}

void ReleaseContext(gss_ctx_id_t& context) {
  OM_uint32 minor = 0;
  if (context != GSS_C_NO_CONTEXT) gss_delete_sec_context(&minor, &context, GSS_C_NO_BUFFER);
  context = GSS_C_NO_CONTEXT;
}

std::string TakeBuffer(gss_buffer_desc& buffer) {
  std::string out(static_cast<const char*>(buffer.value), buffer.length);
  OM_uint32 minor = 0;
  if (buffer.value) gss_release_buffer(&minor, &buffer);
  return out;
}

}  // namespace

bool mechanism_available() {
  // The answer is kept for the life of the process, a failed probe included: a mechanism installed
  // later is not noticed.
  static std::once_flag once;
  static bool available = false;
  std::call_once(once, [] {
    OM_uint32 minor = 0;
    gss_OID_set mechs = GSS_C_NO_OID_SET;
    if (GSS_ERROR(gss_indicate_mechs(&minor, &mechs)) || mechs == GSS_C_NO_OID_SET) return;
    int present = 0;
    gss_test_oid_set_member(&minor, &g_ntlmOid, mechs, &present);
    gss_release_oid_set(&minor, &mechs);
    available = present != 0;
  });
  return available;
}

const char* mechanism_name() { return "gssntlmssp 1.3.6.1.4.1.311.2.2.10"; }

std::string host_dns_domain() {
  char host[256] = {};
  // The array starts zeroed and its last byte is withheld from the call, so the name ends in a NUL
  // even when it is cut short.
  if (gethostname(host, sizeof host - 1) != 0) return std::string();
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  // The plain host name stands in when the lookup fails or gives no canonical name. With
  // "web1.example.com" the dot is at 4 and the result is "example.com"; a name without a dot gives
  // an empty string.
  std::string canonical = host;
  if (getaddrinfo(host, nullptr, &hints, &list) == 0 && list) {
    if (list->ai_canonname) canonical = list->ai_canonname;
    freeaddrinfo(list);
  }
  const std::size_t dot = canonical.find('.');
  return dot == std::string::npos ? std::string() : canonical.substr(dot + 1);
}

bool default_credentials_available() {
  if (!mechanism_available()) return false;
  OM_uint32 minor = 0;
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  const OM_uint32 major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &g_ntlmSet, GSS_C_INITIATE,
                                           &cred, nullptr, nullptr);
  ReleaseCred(cred);
  return !GSS_ERROR(major);
}

// ---- Initiator ----

struct Initiator::State {
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  gss_ctx_id_t context = GSS_C_NO_CONTEXT;
  gss_name_t target = GSS_C_NO_NAME;
};

Initiator::Initiator() : state_(std::make_unique<State>()) {}

Initiator::~Initiator() {
  ReleaseContext(state_->context);
  ReleaseCred(state_->cred);
  ReleaseName(state_->target);
}

bool Initiator::has_credentials() const { return state_->cred != GSS_C_NO_CREDENTIAL; }

bool Initiator::acquire(const std::string& user, const char* password, std::string& error) {
  // Starting over from empty handles means a refused acquire leaves no earlier credentials behind,
  // and the next step begins a new exchange.
  ReleaseContext(state_->context);
  ReleaseCred(state_->cred);
  if (!mechanism_available()) {
    error = std::string("the GSSAPI mechanism is missing: ") + mechanism_name();
    return false;
  }
  OM_uint32 minor = 0;
  OM_uint32 major = 0;
  if (user.empty()) {
    major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &g_ntlmSet, GSS_C_INITIATE, &state_->cred,
                             nullptr, nullptr);
    if (GSS_ERROR(major)) error = StatusText("gss_acquire_cred", major, minor);
  } else {
    gss_name_t name = GSS_C_NO_NAME;
    if (!ImportName(user.data(), user.size(), GSS_C_NT_USER_NAME, name, error)) return false;
    // gss_buffer_desc wants a writable pointer, hence the copy. explicit_bzero wipes it after the
    // call, since the compiler may drop a plain memset on memory that is about to die.
    std::string secret = password ? password : "";
    gss_buffer_desc buffer{secret.size(), secret.data()};
    major = gss_acquire_cred_with_password(&minor, name, &buffer, GSS_C_INDEFINITE, &g_ntlmSet, GSS_C_INITIATE,
                                           &state_->cred, nullptr, nullptr);
    explicit_bzero(secret.data(), secret.size());
    // ReleaseName has a minor of its own, so the codes from the acquire call are still intact for
    // StatusText.
    ReleaseName(name);
    if (GSS_ERROR(major)) error = StatusText("gss_acquire_cred_with_password", major, minor);
  }
  if (GSS_ERROR(major)) {
    state_->cred = GSS_C_NO_CREDENTIAL;
    return false;
  }
  return true;
}

Step Initiator::step(const std::string& input, std::string& output, std::string& error) {
  output.clear();
  if (state_->cred == GSS_C_NO_CREDENTIAL) {
    error = "no credentials";
    return Step::kFailed;
  }
  if (state_->target == GSS_C_NO_NAME &&
      !ImportName(kTarget, sizeof kTarget - 1, GSS_C_NT_HOSTBASED_SERVICE, state_->target, error)) {
    return Step::kFailed;
  }
  gss_buffer_desc in{input.size(), const_cast<char*>(input.data())};
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  OM_uint32 minor = 0;
  const OM_uint32 major =
      gss_init_sec_context(&minor, state_->cred, &state_->context, state_->target, &g_ntlmOid, 0, GSS_C_INDEFINITE,
                           GSS_C_NO_CHANNEL_BINDINGS, input.empty() ? GSS_C_NO_BUFFER : &in, nullptr, &out, nullptr,
                           nullptr);
  // Taken before the error check because the library may hand out a buffer on failure too, and it
  // has to be released either way.
  output = TakeBuffer(out);
  if (GSS_ERROR(major)) {
    error = StatusText("gss_init_sec_context", major, minor);
    output.clear();
    ReleaseContext(state_->context);
    return Step::kFailed;
  }
  // The context is kept after completion; it goes with the next acquire, a later failed step or
  // the destructor.
  return (major & GSS_S_CONTINUE_NEEDED) ? Step::kContinue : Step::kComplete;
}

// ---- Acceptor ----

struct Acceptor::State {
  gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
  gss_ctx_id_t context = GSS_C_NO_CONTEXT;
};

Acceptor::Acceptor() : state_(std::make_unique<State>()) {}

Acceptor::~Acceptor() {
  ReleaseContext(state_->context);
  ReleaseCred(state_->cred);
}

Step Acceptor::step(const std::string& input, std::string& output, std::string& user, std::string& error) {
  output.clear();
  user.clear();
  OM_uint32 minor = 0;
  // Credentials are acquired at the first step and reused for later exchanges, so a refusal shows
  // up as a failed step, not at construction.
  if (state_->cred == GSS_C_NO_CREDENTIAL) {
    const OM_uint32 major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &g_ntlmSet, GSS_C_ACCEPT,
                                             &state_->cred, nullptr, nullptr);
    if (GSS_ERROR(major)) {
      state_->cred = GSS_C_NO_CREDENTIAL;
      error = StatusText("gss_acquire_cred", major, minor);
      return Step::kFailed;
    }
  }
  gss_buffer_desc in{input.size(), const_cast<char*>(input.data())};
  gss_buffer_desc out = GSS_C_EMPTY_BUFFER;
  gss_name_t source = GSS_C_NO_NAME;
  const OM_uint32 major = gss_accept_sec_context(&minor, &state_->context, state_->cred, &in,
                                                 GSS_C_NO_CHANNEL_BINDINGS, &source, nullptr, &out, nullptr,
                                                 nullptr, nullptr);
  output = TakeBuffer(out);
  if (GSS_ERROR(major)) {
    error = StatusText("gss_accept_sec_context", major, minor);
    output.clear();
    ReleaseName(source);
    ReleaseContext(state_->context);
    return Step::kFailed;
  }
  if (major & GSS_S_CONTINUE_NEEDED) {
    ReleaseName(source);
    return Step::kContinue;
  }
  gss_buffer_desc name = GSS_C_EMPTY_BUFFER;
  // A completed exchange whose name cannot be read still returns kComplete, with user left empty.
  if (source != GSS_C_NO_NAME && !GSS_ERROR(gss_display_name(&minor, source, &name, nullptr))) {
    user = TakeBuffer(name);
    // The mechanism counts the terminating NUL in the name's length.
    while (!user.empty() && user.back() == '\0') user.pop_back();
  }
  ReleaseName(source);
  // Dropping the finished context lets the same Acceptor take a new client's first token next.
  ReleaseContext(state_->context);
  return Step::kComplete;
}

}  // namespace platform::ntlm
