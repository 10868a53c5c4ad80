// An HTTP server on 127.0.0.1 that demands NTLM and checks it with the
// system's GSSAPI mechanism against the user file named by NTLM_USER_FILE
// (which the test writes): its own process, so that the test process keeps
// its own NTLM environment for the client side.
//
//   http_ntlm_peer [--proxy]
//
// Prints the port it listens on as the first line of its output, then one
// line per request: "<connection> <token> <status> <user>", where token is
// none, negotiate, authenticate or bad, and user is the authenticated name
// or "-". With --proxy it answers 407 with Proxy-Authenticate and reads
// Proxy-Authorization. Each connection has a context of its own; a refused
// or broken token starts that connection's conversation afresh. It ends when
// its standard input closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/gss/ntlm_security.h"

namespace {

bool g_proxy = false;
std::mutex g_outMutex;

void Report(const std::string& line) {
  std::lock_guard<std::mutex> lock(g_outMutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

std::string Encode(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// Strict: false for anything but whole, padded standard Base64.
bool Decode(const std::string& text, std::string& out) {
  if (text.empty() || text.size() % 4 != 0) return false;
  out.assign(text.size() / 4 * 3 + 1, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return false;
  std::size_t length = static_cast<std::size_t>(n);
  if (text[text.size() - 1] == '=') --length;
  if (text[text.size() - 2] == '=') --length;
  out.resize(length);
  return true;
}

std::string HeaderValue(const std::string& head, const char* name) {
  const std::size_t nameLength = std::strlen(name);
  std::size_t pos = head.find("\r\n");
  while (pos != std::string::npos && pos + 2 < head.size()) {
    const std::size_t start = pos + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (line.size() > nameLength && strncasecmp(line.c_str(), name, nameLength) == 0 && line[nameLength] == ':') {
      std::size_t v = nameLength + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      return line.substr(v);
    }
    pos = end;
  }
  return std::string();
}

bool WriteAll(int fd, const std::string& bytes) {
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return false;
    at += static_cast<std::size_t>(n);
  }
  return true;
}

std::string Challenge(const std::string& value) {
  const int status = g_proxy ? 407 : 401;
  return "HTTP/1.1 " + std::to_string(status) + (g_proxy ? " Proxy Authentication Required" : " Unauthorized") +
         "\r\n" + (g_proxy ? "Proxy-Authenticate: " : "WWW-Authenticate: ") + value +
         "\r\nContent-Length: 4\r\nConnection: keep-alive\r\n\r\ndeny";
}

void Serve(int fd, int index) {
  auto acceptor = std::make_unique<platform::ntlm::Acceptor>();
  std::string pending;
  char buf[16384];
  for (;;) {
    const std::size_t headEnd = pending.find("\r\n\r\n");
    if (headEnd == std::string::npos) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    const std::string head = pending.substr(0, headEnd + 2);
    const std::size_t body = std::strtoul(HeaderValue(head, "Content-Length").c_str(), nullptr, 10);
    if (pending.size() < headEnd + 4 + body) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      pending.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    pending.erase(0, headEnd + 4 + body);

    const std::string value = HeaderValue(head, g_proxy ? "Proxy-Authorization" : "Authorization");
    std::string kind = "none";
    std::string reply;
    std::string user = "-";
    int status = g_proxy ? 407 : 401;
    if (value.size() > 5 && strncasecmp(value.c_str(), "NTLM ", 5) == 0) {
      std::string token;
      std::string out;
      std::string name;
      std::string error;
      platform::ntlm::Step step = platform::ntlm::Step::kFailed;
      if (Decode(value.substr(5), token)) {
        kind = token.size() > 8 && token[8] == 1 ? "negotiate" : token.size() > 8 && token[8] == 3 ? "authenticate"
                                                                                                  : "bad";
        step = acceptor->step(token, out, name, error);
      } else {
        kind = "bad";
        error = "not Base64";
      }
      if (step == platform::ntlm::Step::kContinue) {
        reply = Challenge("NTLM " + Encode(out));
      } else if (step == platform::ntlm::Step::kComplete) {
        status = 200;
        user = name;
        const std::string text = "user=" + name;
        reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(text.size()) +
                "\r\nConnection: keep-alive\r\n\r\n" + text;
        acceptor = std::make_unique<platform::ntlm::Acceptor>();
      } else {
        std::fprintf(stderr, "http_ntlm_peer: %s\n", error.c_str());
        acceptor = std::make_unique<platform::ntlm::Acceptor>();
        reply = Challenge("NTLM");
      }
    } else {
      reply = Challenge("NTLM");
    }
    Report(std::to_string(index) + " " + kind + " " + std::to_string(status) + " " + user);
    if (!WriteAll(fd, reply)) break;
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--proxy") == 0) g_proxy = true;
  }
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&a), len) != 0 || listen(listener, 64) != 0) {
    std::perror("http_ntlm_peer: listen");
    return 1;
  }
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  Report(std::to_string(ntohs(a.sin_port)));

  std::vector<std::thread> threads;
  int connections = 0;
  for (;;) {
    pollfd p[2] = {{listener, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents) {
      char c;
      if (read(STDIN_FILENO, &c, 1) <= 0) break;
    }
    if (p[0].revents & POLLIN) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      threads.emplace_back(Serve, fd, connections++);
    }
  }
  // The connections' threads end with their clients; the process ends now.
  std::fflush(stdout);
  std::_Exit(0);
}
