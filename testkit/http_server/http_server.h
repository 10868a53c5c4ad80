// An HTTP/1.1 server on 127.0.0.1 (port chosen by the system) for tests.
// Requests are answered by the route whose path equals the request's path
// (the query left out), else 404. Every request is logged with its method,
// target, headers and body.
//
// One thread serves every connection; it is joined by the destructor.
// Routes are installed before the first request; Log and WaitForRequests
// may be called from any thread.
#ifndef TESTKIT_HTTP_SERVER_HTTP_SERVER_H_
#define TESTKIT_HTTP_SERVER_HTTP_SERVER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httpserver {

struct Request {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // The first header of that name (compared without case), or "".
  std::string Header(const std::string& name) const;
};

struct Response {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sends the head and this many bytes of the body, then closes.
  long cut_after = -1;

  static Response Html(std::string html);
  static Response Redirect(const std::string& location, int status = 302);
};

class HttpServer {
 public:
  using Handler = std::function<Response(const Request&)>;

  HttpServer();
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path.
  std::string Url(const std::string& path) const;
  void Route(const std::string& path, Handler handler);

  std::vector<Request> Log() const;
  // The logged requests for `path`.
  std::vector<Request> LogOf(const std::string& path) const;
  // Waits until `count` requests for `path` were logged; false at the time-out.
  bool WaitForRequests(const std::string& path, std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  void Serve();
  Response Answer(const Request& request);

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::map<std::string, Handler> routes_;
  mutable std::mutex mutex_;
  mutable std::condition_variable logged_;
  std::vector<Request> log_;
  std::thread thread_;
};

}  // namespace httpserver

#endif  // TESTKIT_HTTP_SERVER_HTTP_SERVER_H_
