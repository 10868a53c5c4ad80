// The scripted HTTP peer as a process of its own, for tests that need the
// server outside their process (a server that dies mid-exchange, say).
//
//   http_peer [--cert CERT.pem --key KEY.pem] [--record DIR] SCRIPT
//
// SCRIPT holds the replies in order. Each starts with one line
//   reply <open|half|close> [early] [echo] [pause=MS] [cuts=A,B,...] length=N
// followed by exactly N bytes of the reply (one line feed after them is
// skipped). The peer prints "port <n>" once it listens, then "request <n>"
// as each request takes its reply. It ends when its input closes or on
// SIGTERM; with --record each connection's bytes are then written to
// DIR/conn-<i>.bin, and it prints "connections <c> requests <r>".
#include <openssl/pem.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "testkit/http_peer/http_peer.h"

namespace {

volatile sig_atomic_t g_stop = 0;

void OnTerm(int) { g_stop = 1; }

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "http_peer: %s\n", what.c_str());
  std::exit(2);
}

bool ParseNumber(const std::string& text, std::size_t& out) {
  if (text.empty() || text.size() > 12) return false;
  std::size_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::size_t>(c - '0');
  }
  out = v;
  return true;
}

std::vector<httppeer::Reply> ReadScript(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) Fail("cannot read " + path);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<httppeer::Reply> replies;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) Fail("script: a reply line without its end");
    std::istringstream line(text.substr(pos, eol - pos));
    pos = eol + 1;
    std::string word;
    line >> word;
    if (word.empty()) continue;
    if (word != "reply") Fail("script: expected \"reply\", got \"" + word + "\"");
    httppeer::Reply r;
    std::size_t length = 0;
    bool haveLength = false;
    bool haveEnd = false;
    while (line >> word) {
      std::size_t n = 0;
      if (word == "open" || word == "half" || word == "close") {
        r.end = word == "open" ? httppeer::Reply::kKeepOpen
                : word == "half" ? httppeer::Reply::kHalfClose
                                 : httppeer::Reply::kClose;
        haveEnd = true;
      } else if (word == "early") {
        r.early = true;
      } else if (word == "echo") {
        r.echo = true;
      } else if (word.rfind("pause=", 0) == 0 && ParseNumber(word.substr(6), n)) {
        r.pauseMs = static_cast<int>(n);
      } else if (word.rfind("length=", 0) == 0 && ParseNumber(word.substr(7), n)) {
        length = n;
        haveLength = true;
      } else if (word.rfind("cuts=", 0) == 0) {
        std::istringstream cuts(word.substr(5));
        std::string cut;
        while (std::getline(cuts, cut, ',')) {
          if (!ParseNumber(cut, n)) Fail("script: bad cut \"" + cut + "\"");
          r.cuts.push_back(n);
        }
      } else {
        Fail("script: unknown word \"" + word + "\"");
      }
    }
    if (!haveEnd || !haveLength) Fail("script: a reply needs its end and its length");
    if (text.size() - pos < length) Fail("script: a reply shorter than its length");
    r.bytes = text.substr(pos, length);
    pos += length;
    if (pos < text.size() && text[pos] == '\n') ++pos;
    replies.push_back(std::move(r));
  }
  return replies;
}

X509* ReadCert(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) Fail("cannot read " + path);
  X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!cert) Fail("no certificate in " + path);
  return cert;
}

EVP_PKEY* ReadKey(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) Fail("cannot read " + path);
  EVP_PKEY* key = PEM_read_PrivateKey(f, nullptr, nullptr, nullptr);
  std::fclose(f);
  if (!key) Fail("no private key in " + path);
  return key;
}

}  // namespace

int main(int argc, char** argv) {
  std::string certPath, keyPath, recordDir, scriptPath;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if ((arg == "--cert" || arg == "--key" || arg == "--record") && i + 1 < argc) {
      (arg == "--cert" ? certPath : arg == "--key" ? keyPath : recordDir) = argv[++i];
    } else if (scriptPath.empty() && arg.rfind("--", 0) != 0) {
      scriptPath = arg;
    } else {
      Fail("usage: http_peer [--cert CERT.pem --key KEY.pem] [--record DIR] SCRIPT");
    }
  }
  if (scriptPath.empty() || certPath.empty() != keyPath.empty()) {
    Fail("usage: http_peer [--cert CERT.pem --key KEY.pem] [--record DIR] SCRIPT");
  }
  signal(SIGPIPE, SIG_IGN);
  struct sigaction term {};
  term.sa_handler = OnTerm;
  sigaction(SIGTERM, &term, nullptr);

  std::vector<httppeer::Reply> script = ReadScript(scriptPath);
  X509* cert = certPath.empty() ? nullptr : ReadCert(certPath);
  EVP_PKEY* key = keyPath.empty() ? nullptr : ReadKey(keyPath);
  int connections = 0;
  int requests = 0;
  {
    httppeer::HttpPeer peer(cert, key);
    for (httppeer::Reply& r : script) peer.Push(std::move(r));
    std::cout << "port " << peer.Port() << std::endl;

    int reported = 0;
    bool inputOpen = true;
    while (!g_stop && inputOpen) {
      // The input is only watched for its end; waking every 50 ms also
      // reports requests soon after they are taken.
      pollfd p{STDIN_FILENO, POLLIN, 0};
      const int ready = poll(&p, 1, 50);
      if (ready > 0) {
        char buf[256];
        const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
        if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) inputOpen = false;
      } else if (ready < 0 && errno != EINTR) {
        inputOpen = false;
      }
      for (const int now = peer.Requests(); reported < now;) std::cout << "request " << ++reported << std::endl;
    }
    connections = peer.Connections();
    requests = peer.Requests();
    if (!recordDir.empty()) {
      for (int i = 0; i < connections; ++i) {
        const std::string bytes = peer.Received(static_cast<std::size_t>(i));
        std::ofstream(recordDir + "/conn-" + std::to_string(i) + ".bin", std::ios::binary) << bytes;
      }
    }
  }
  if (cert) X509_free(cert);
  if (key) EVP_PKEY_free(key);
  std::cout << "connections " << connections << " requests " << requests << std::endl;
  return 0;
}
