/*
 * Plays the client's side towards a host process under test. The constructor prepares a temporary
 * folder, a random key file and two pipe names; Start creates the pipes and launches the host with
 * their names, and AcceptHost waits for it to connect. After that, messages go out through SendRaw
 * or SendPlain and come in through ReadRaw, with Decipher to open the encrypted ones. The
 * destructor ends the host and removes the folder.
 */
#include "testkit/fake_client/fake_client.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/message_pipe.h"
#include "platform/process.h"

namespace testkit {
namespace {

namespace fs = std::filesystem;

// EVP_EncodeBlock writes four characters for every three bytes begun, and a closing NUL. The
// buffer has room for that NUL, and the resize drops it: 4 bytes give 8 characters out of a buffer
// of 9.
std::string Base64(const std::uint8_t* data, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  const int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(n));
  out.resize(static_cast<std::size_t>(len));
  return out;
}

// Malformed text gives an empty result, just as empty text does.
std::vector<std::uint8_t> FromBase64(const std::string& text) {
  if (text.empty() || text.size() % 4 != 0) return {};
  std::vector<std::uint8_t> out(text.size() / 4 * 3);
  const int len = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                  static_cast<int>(text.size()));
  if (len < 0) return {};
  std::size_t n = static_cast<std::size_t>(len);
  // EVP_DecodeBlock counts padding as zero bytes, so its length is always a multiple of three.
  // Each '=' takes one byte off: "AQ==" decodes to 3 bytes, of which 1 is real.
  if (text.size() >= 1 && text[text.size() - 1] == '=') --n;
  if (text.size() >= 2 && text[text.size() - 2] == '=') --n;
  out.resize(n);
  return out;
}

// Together with the process id it gives each client in a process pipe names of its own.
std::atomic<int> g_counter{0};

}  // namespace

FakeClient::FakeClient() {
  // mkdtemp writes the final name over the X's, so this must be a writable array.
  char tmpl[] = "/tmp/fake-client-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  folder_ = tmpl;
  logFolder_ = folder_ / "logs";
  fs::create_directories(logFolder_ / "zad");
  fs::create_directories(folder_ / "run");
  ::setenv("PARLUNE_RUNTIME_DIR", (folder_ / "run").c_str(), 1);
  RAND_bytes(key_, sizeof key_);
  keyFile_ = folder_ / "pipe.key";
  {
    // The stream lives only in this block, so the file is written and closed before its mode is
    // set.
    std::ofstream f(keyFile_);
    static const char* hex = "0123456789abcdef";
    // Two digits for each byte, the high half first: 0xA7 becomes "a7".
    for (std::uint8_t b : key_) f << hex[b >> 4] << hex[b & 15];
    f << "\n";
  }
  ::chmod(keyFile_.c_str(), 0600);
  const int n = g_counter++;
  // "in" and "out" are seen from the host: it reads from the first pipe, which is the one this
  // client writes to.
  readPipeName_ = "zad-in-" + std::to_string(::getpid()) + "-" + std::to_string(n);
  writePipeName_ = "zad-out-" + std::to_string(::getpid()) + "-" + std::to_string(n);
}

FakeClient::~FakeClient() {
  // The host goes first, so that it is not still using the pipes and the folder while they are
  // taken away.
  if (host_) {
    host_->kill();
    host_->wait(5000);
  }
  ClosePipes();
  std::error_code ec;
  // The overload with an error code does not throw for a file system error, which matters in a
  // destructor.
  fs::remove_all(folder_, ec);
}

std::vector<std::string> FakeClient::HostEnvironment() const {
  std::vector<std::string> env;
  for (const std::string& e : platform::process::environment_entries()) {
    // Settings of the process that runs the tests must not reach the host, so both prefixes are
    // dropped before the client's own values are added.
    if (e.rfind("PARLUNE_", 0) == 0 || e.rfind("DVOLOG_", 0) == 0) continue;
    env.push_back(e);
  }
  env.push_back("PARLUNE_RUNTIME_DIR=" + (folder_ / "run").string());
  env.push_back("PARLUNE_LOG_DIR=" + logFolder_.string());
  env.push_back("PARLUNE_BOOTSTRAP_FILE=" + (folder_ / "bootstrap.properties").string());
  env.push_back("PARLUNE_HEADSET_KEY_FILE=" + keyFile_.string());
  env.push_back("PARLUNE_REGISTRY_ROOT=" + registryRoot().string());
  env.insert(env.end(), extraEnvironment_.begin(), extraEnvironment_.end());
  return env;
}

// Takes effect at the next launch, since HostEnvironment is put together then; a running host
// doesn't see it.
void FakeClient::AddHostVariable(const std::string& name, const std::string& value) {
  extraEnvironment_.push_back(name + "=" + value);
}

std::string FakeClient::CommandLine(const std::string& readPipe, const std::string& writePipe, std::int32_t parentPid) {
  // The id is sent lowest byte first whatever the machine's byte order: 0x01020304 becomes 04 03
  // 02 01. The '|' between the parts can't occur in Base64, so the argument splits cleanly.
  const auto u = static_cast<std::uint32_t>(parentPid);
  const std::uint8_t pid[4] = {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                               static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
  return Base64(reinterpret_cast<const std::uint8_t*>(readPipe.data()), readPipe.size()) + "|" +
         Base64(reinterpret_cast<const std::uint8_t*>(writePipe.data()), writePipe.size()) + "|" + Base64(pid, 4);
}

bool FakeClient::Start(const fs::path& hostBinary, std::optional<std::int32_t> parentPid) {
  std::error_code ec;
  // Both pipes exist before the host is launched, so it finds them when it starts.
  toHostServer_ = platform::MessagePipeServer::create(readPipeName_, ec);
  fromHostServer_ = platform::MessagePipeServer::create(writePipeName_, ec);
  if (!toHostServer_ || !fromHostServer_) return false;
  return StartWithArgument(hostBinary, CommandLine(readPipeName_, writePipeName_, parentPid.value_or(::getpid())));
}

// Can be called without Start to give the host any argument at all. No pipes are created then, so
// AcceptHost must not follow.
bool FakeClient::StartWithArgument(const fs::path& hostBinary, const std::string& argument) {
  platform::process::LaunchOptions options;
  options.program = hostBinary;
  options.argv = {hostBinary.filename().string(), argument};
  options.environment = HostEnvironment();
  std::error_code ec;
  host_ = platform::process::Child::launch(options, ec);
  return host_ != nullptr;
}

bool FakeClient::AcceptHost(int timeoutMs) {
  std::error_code ec;
  // Needs a successful Start, as the servers are used unchecked. Each accept gets the full
  // timeout, so the call may take twice as long.
  toHost_ = toHostServer_->accept(timeoutMs, ec);
  fromHost_ = fromHostServer_->accept(timeoutMs, ec);
  return toHost_ && fromHost_;
}

bool FakeClient::SendRaw(const std::string& text) {
  std::error_code ec;
  return toHost_ && toHost_->write(text.data(), text.size(), ec);
}

bool FakeClient::SendPlain(const std::string& plain) {
  // Room for the 16-byte IV, the longest text and its padding. CBC padding adds 1 to 16 bytes, so
  // 4096 bytes of text become 4112.
  std::uint8_t record[16 + 4096 + 16];
  if (plain.size() > 4096) return false;
  RAND_bytes(record, 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n1 = 0, n2 = 0;
  const bool ok = EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key_, record) == 1 &&
                  EVP_EncryptUpdate(ctx, record + 16, &n1, reinterpret_cast<const unsigned char*>(plain.data()),
                                    static_cast<int>(plain.size())) == 1 &&
                  EVP_EncryptFinal_ex(ctx, record + 16 + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // The IV travels in front of the ciphertext. A text of 5 bytes makes one block, hence a record
  // of 32 bytes and 44 characters of Base64.
  return ok && SendRaw(Base64(record, 16 + static_cast<std::size_t>(n1 + n2)));
}

// A timeout, a closed pipe and a failed read all give nullopt, so a caller can't tell them apart.
std::optional<std::string> FakeClient::ReadRaw(int timeoutMs) {
  if (!fromHost_ || !fromHost_->wait_readable(timeoutMs)) return std::nullopt;
  std::string buffer(65536, '\0');
  std::error_code ec;
  const long n = fromHost_->read(buffer.data(), buffer.size(), ec);
  if (n <= 0) return std::nullopt;
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

std::string FakeClient::Decipher(const std::string& message) const {
  const std::vector<std::uint8_t> record = FromBase64(message);
  // A record of 16 bytes or fewer is at most an IV, with nothing to decrypt.
  if (record.size() <= 16) return {};
  // As long as the whole record, so 16 bytes longer than the ciphertext: EVP_DecryptUpdate may
  // need up to a block more than its input.
  std::vector<std::uint8_t> plain(record.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n1 = 0, n2 = 0;
  const bool ok = EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key_, record.data()) == 1 &&
                  EVP_DecryptUpdate(ctx, plain.data(), &n1, record.data() + 16, static_cast<int>(record.size() - 16)) == 1 &&
                  EVP_DecryptFinal_ex(ctx, plain.data() + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(ctx);
  // A failure gives an empty string, which is also what an encrypted empty text gives.
  if (!ok) return {};
  return std::string(reinterpret_cast<const char*>(plain.data()), static_cast<std::size_t>(n1 + n2));
}

// Closes the connections before the servers that accepted them. The destructor calls this too, and
// after an earlier call finds nothing left to close.
void FakeClient::ClosePipes() {
  toHost_.reset();
  fromHost_.reset();
  toHostServer_.reset();
  fromHostServer_.reset();
}

std::optional<int> FakeClient::WaitHost(int timeoutMs) { return host_ ? host_->wait(timeoutMs) : std::nullopt; }

// 0 stands for no host launched.
int FakeClient::HostPid() const { return host_ ? host_->pid() : 0; }

// Reads the file afresh at each call, so a test can poll it while the host writes. A file that
// does not exist yet gives an empty string.
std::string FakeClient::LogText() const {
  std::ifstream in(logFolder_ / "zad" / "zad.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace testkit
