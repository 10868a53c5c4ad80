// Starts an X server of the program's own (Xvfb on a display number it picks
// itself) and points DISPLAY at it; stopped and reaped by the destructor.
#ifndef HOSTLIBS_WEBVIEW2_WEBKIT_TESTS_XVFB_H_
#define HOSTLIBS_WEBVIEW2_WEBKIT_TESTS_XVFB_H_

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace webview2::webkit::testing {

class Xvfb {
 public:
  Xvfb() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x800x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string display;
    char c;
    while (pid_ > 0 && ::read(fds[0], &c, 1) == 1 && c != '\n') display.push_back(c);
    ::close(fds[0]);
    if (display.empty()) return;
    ::setenv("DISPLAY", (":" + display).c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    display_ = ":" + display;
  }
  ~Xvfb() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  // Empty when the server did not start.
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace webview2::webkit::testing

#endif  // HOSTLIBS_WEBVIEW2_WEBKIT_TESTS_XVFB_H_
