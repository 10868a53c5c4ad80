/*
 * Serves HTTP on a loopback port from one thread, which polls the listener, every client and a
 * wake-up pipe. Bytes gather in a buffer per client until ParseRequest can cut a whole request
 * from it; the request is then logged, answered by the handler for its path and the reply sent.
 * The log is shared with the test under mutex_, and logged_ signals each new entry. The route
 * table has no lock, so add the routes before the first request is made. Handlers and sends run on
 * that one thread, so a slow one holds up all other clients.
 */
#include "testkit/http_server/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <strings.h>

namespace httpserver {
namespace {

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    // Other codes still need some text here to fill out the status line.
    default: return "Status";
  }
}

bool SendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    // A signal that interrupts the call before anything was sent is no failure, so the same bytes
    // are tried again.
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// Parses one whole request at the front of `buffer`; false while it is
// incomplete. `bad` is set for a head that cannot be parsed.
bool ParseRequest(std::string& buffer, Request& request, bool& bad) {
  auto head_end = buffer.find("\r\n\r\n");
  if (head_end == std::string::npos) {
    // A head still unfinished after 1 MiB (1048576 bytes) is given up as bad; below that, more
    // bytes are awaited.
    bad = buffer.size() > (1 << 20);
    return false;
  }
  std::string head = buffer.substr(0, head_end);
  auto line_end = head.find("\r\n");
  std::string line = head.substr(0, line_end);
  // The target lies between the first and the last space. "GET /a?x=1 HTTP/1.1" gives method
  // "GET", target "/a?x=1" and path "/a". With a single space both searches find the same one, and
  // the line is bad.
  auto first = line.find(' '), second = line.rfind(' ');
  if (first == std::string::npos || second == first) {
    bad = true;
    return false;
  }
  request.method = line.substr(0, first);
  request.target = line.substr(first + 1, second - first - 1);
  request.path = request.target.substr(0, request.target.find('?'));
  std::size_t length = 0;
  std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    auto next = head.find("\r\n", pos);
    // The head was cut before its blank line, so the last field has no line end of its own.
    if (next == std::string::npos) next = head.size();
    std::string field = head.substr(pos, next - pos);
    auto colon = field.find(':');
    if (colon != std::string::npos) {
      std::string name = field.substr(0, colon);
      std::string value = field.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.erase(0, 1);
      if (strcasecmp(name.c_str(), "Content-Length") == 0) length = std::strtoul(value.c_str(), nullptr, 10);
      request.headers.emplace_back(std::move(name), std::move(value));
    }
    pos = next + 2;
  }
  // With head_end 50 and length 7, 61 bytes are needed. By now the request already holds headers,
  // so each new attempt must start with a fresh Request or they would be doubled.
  if (buffer.size() < head_end + 4 + length) return false;
  request.body = buffer.substr(head_end + 4, length);
  // Leaves any following request at the front of the buffer for the next call.
  buffer.erase(0, head_end + 4 + length);
  return true;
}

}  // namespace

std::string Request::Header(const std::string& name) const {
  // Names match in any letter case and the first match wins. An absent header and one with an
  // empty value both give an empty string.
  for (const auto& [n, v] : headers)
    if (strcasecmp(n.c_str(), name.c_str()) == 0) return v;
  return {};
}

Response Response::Html(std::string html) {
  Response response;
  response.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  response.body = std::move(html);
  return response;
}

Response Response::Redirect(const std::string& location, int status) {
  Response response;
  response.status = status;
  response.headers.emplace_back("Location", location);
  return response;
}

HttpServer::HttpServer() {
  // The address keeps port 0, so the system picks a free port and getsockname reads back which.
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0 ||
      ::pipe2(wake_, O_CLOEXEC) != 0)
    throw std::runtime_error("http_server: cannot listen on 127.0.0.1");
  port_ = ntohs(address.sin_port);
  // Started last, because Serve polls the listener and the pipe from its first pass.
  thread_ = std::thread([this] { Serve(); });
}

HttpServer::~HttpServer() {
  // One byte makes the pipe readable, which ends a poll that otherwise has no timeout. The join
  // comes before the closes, so no descriptor is closed while Serve still uses it.
  char byte = 0;
  (void)!::write(wake_[1], &byte, 1);
  if (thread_.joinable()) thread_.join();
  ::close(listener_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

std::string HttpServer::Url(const std::string& path) const {
  // The path is appended as it stands, so it has to begin with a slash.
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpServer::Route(const std::string& path, Handler handler) { routes_[path] = std::move(handler); }

std::vector<Request> HttpServer::Log() const {
  // The copy is made under the lock, so the caller can read it while requests keep arriving.
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

std::vector<Request> HttpServer::LogOf(const std::string& path) const {
  std::vector<Request> found;
  for (auto& request : Log())
    if (request.path == path) found.push_back(request);
  return found;
}

bool HttpServer::WaitForRequests(const std::string& path, std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return logged_.wait_for(lock, timeout, [&] {
    std::size_t seen = 0;
    // Each match adds 1. The whole log is counted on every wake-up, so requests made before the
    // call count too.
    for (const auto& request : log_) seen += request.path == path;
    return seen >= count;
  });
}

Response HttpServer::Answer(const Request& request) {
  // Looks up the path without its query, and only an exact match counts: a route for "/a" serves
  // "/a?x=1" but not "/a/b".
  auto route = routes_.find(request.path);
  if (route == routes_.end()) {
    Response missing = Response::Html("<html><body>missing</body></html>");
    missing.status = 404;
    return missing;
  }
  return route->second(request);
}

void HttpServer::Serve() {
  struct Client {
    int fd;
    std::string buffer;
  };
  std::vector<Client> clients;
  for (;;) {
    // Entry 0 is the pipe, entry 1 the listener, and client k sits at k + 2. The list is rebuilt
    // on each pass, as clients come and go.
    std::vector<pollfd> fds{{wake_[0], POLLIN, 0}, {listener_, POLLIN, 0}};
    for (const auto& client : clients) fds.push_back({client.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // The new client has no entry in fds yet. The loop below is bounded by fds, so it is first
      // read on the next pass.
      if (fd >= 0) clients.push_back({fd, {}});
    }
    for (std::size_t i = 2; i < fds.size(); ++i) {
      // Hang-ups and errors count as well as data; recv then reports them and the client is
      // closed.
      if (!fds[i].revents) continue;
      Client& client = clients[i - 2];
      char chunk[16384];
      ssize_t got = ::recv(client.fd, chunk, sizeof chunk, 0);
      bool close_it = got <= 0;
      if (got > 0) client.buffer.append(chunk, static_cast<std::size_t>(got));
      // One read may bring several requests, which are answered in order until the buffer holds no
      // whole one.
      for (;;) {
        if (close_it) break;
        Request request;
        bool bad = false;
        if (!ParseRequest(client.buffer, request, bad)) {
          close_it = bad;
          break;
        }
        {
          std::lock_guard<std::mutex> lock(mutex_);
          // Logged before it is answered, so a client that has its reply can rely on the request
          // being in the log.
          log_.push_back(request);
        }
        logged_.notify_all();
        Response response = Answer(request);
        std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + Reason(response.status) + "\r\n";
        for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
        // Announces the full body even when less is sent. With a body of 100 and cut_after 30, the
        // client is promised 100 bytes, gets 30 and sees the connection close.
        head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
        if (response.cut_after >= 0) head += "Connection: close\r\n";
        head += "\r\n";
        // A negative cut_after sends the whole body; one beyond the body's size is capped to it,
        // but the connection is still closed.
        std::size_t body = response.cut_after >= 0
                               ? std::min<std::size_t>(static_cast<std::size_t>(response.cut_after), response.body.size())
                               : response.body.size();
        if (!SendAll(client.fd, head.data(), head.size()) || !SendAll(client.fd, response.body.data(), body) ||
            response.cut_after >= 0)
          close_it = true;
      }
      if (close_it) {
        ::close(client.fd);
        // Only marked here, because erasing inside the loop would shift the clients that i - 2
        // still has to find.
        client.fd = -1;
      }
    }
    std::erase_if(clients, [](const Client& client) { return client.fd < 0; });
  }
  // Reached when the pipe wakes the loop or poll fails; clients still connected are closed here.
  for (const auto& client : clients) ::close(client.fd);
}

}  // namespace httpserver
