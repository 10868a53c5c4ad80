/*
 * Drives the peer program through a script file and two pipes. The constructor writes the script,
 * launches the child and waits for its port line, while a reader thread in Read turns the child's
 * output into lines_. Waiting methods sleep on cv_ until a wanted line appears or ended_ says that
 * no more will come; both are guarded by mu_. Closing the child's input through Finish makes it
 * write its recordings, which Recorded then reads from the same folder.
 */
#include "testkit/http_peer/http_peer_process.h"

#include <chrono>
#include <fstream>
#include <iterator>
#include <system_error>

namespace httppeer {

namespace {

// Gives the script's word for each ending; kKeepOpen falls to the default.
const char* EndWord(Reply::End end) {
  switch (end) {
    case Reply::kHalfClose:
      return "half";
    case Reply::kClose:
      return "close";
    default:
      return "open";
  }
}

constexpr auto kBound = std::chrono::seconds(30);

}  // namespace

HttpPeerProcess::HttpPeerProcess(const std::filesystem::path& program, const std::filesystem::path& dir,
                                 const std::vector<Reply>& script)
    : dir_(dir) {
  const std::filesystem::path scriptPath = dir / "script";
  {
    // The inner scope closes the stream, so the script is fully on disk before the child opens it.
    std::ofstream out(scriptPath, std::ios::binary);
    for (const Reply& r : script) {
      out << "reply " << EndWord(r.end);
      if (r.early) out << " early";
      if (r.echo) out << " echo";
      if (r.pauseMs > 0) out << " pause=" << r.pauseMs;
      if (!r.cuts.empty()) {
        out << " cuts=";
        for (std::size_t i = 0; i < r.cuts.size(); ++i) out << (i ? "," : "") << r.cuts[i];
      }
      // The length lets a reply contain line feeds of its own. Ten bytes cut at 3 and 7 and then
      // closed give "reply close cuts=3,7 length=10".
      out << " length=" << r.bytes.size() << "\n" << r.bytes << "\n";
    }
  }
  platform::process::LaunchOptions options;
  options.program = program;
  options.argv = {"http_peer", "--record", dir.string(), scriptPath.string()};
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  std::error_code ec;
  child_ = platform::process::Child::launch(options, ec);
  // Leaves port_ at 0 and no reader thread running.
  if (!child_) return;
  stdin_ = child_->take_stdin();
  stdout_ = child_->take_stdout();
  reader_ = std::thread([this] { Read(); });
  std::unique_lock<std::mutex> lock(mu_);
  // A child that dies before printing sets ended_, which spares the test the full 30 seconds.
  cv_.wait_for(lock, kBound, [&] { return !lines_.empty() || ended_; });
  if (!lines_.empty() && lines_.front().rfind("port ", 0) == 0) {
    port_ = static_cast<uint16_t>(std::stoi(lines_.front().substr(5)));
  }
}

HttpPeerProcess::~HttpPeerProcess() {
  if (child_ && !Finish()) child_->kill();
  // Must precede the join, which lasts until Read leaves its loop.
  if (stdout_) stdout_->interrupt();
  if (reader_.joinable()) reader_.join();
}

int HttpPeerProcess::Pid() const { return child_ ? child_->pid() : 0; }

bool HttpPeerProcess::WaitRequests(int n) {
  const std::string line = "request " + std::to_string(n);
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, kBound, [&] {
    for (const std::string& l : lines_) {
      // Whole lines are compared, so "request 12" does not pass for "request 1".
      if (l == line) return true;
    }
    return ended_;
  }) && !ended_;
}

void HttpPeerProcess::Kill() {
  if (child_) {
    child_->kill();
    child_->wait(-1);
  }
}

bool HttpPeerProcess::Finish() {
  if (!child_) return false;
  stdin_.reset();  // the peer ends when its input closes
  return child_->wait(static_cast<int>(std::chrono::milliseconds(kBound).count())).has_value();
}

std::string HttpPeerProcess::Recorded(std::size_t i) const {
  // The child writes this file only on its way out. After Kill, or before Finish, there is
  // normally none, and the result is empty.
  std::ifstream in(dir_ / ("conn-" + std::to_string(i) + ".bin"), std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void HttpPeerProcess::Read() {
  // Holds a line whose end has not arrived: "port 41" stays here until "234\n" completes it as
  // "port 41234".
  std::string partial;
  char buf[512];
  for (;;) {
    const long n = stdout_->read(buf, sizeof buf);
    if (n <= 0) break;
    partial.append(buf, static_cast<std::size_t>(n));
    std::lock_guard<std::mutex> lock(mu_);
    for (std::size_t eol; (eol = partial.find('\n')) != std::string::npos;) {
      lines_.push_back(partial.substr(0, eol));
      partial.erase(0, eol + 1);
    }
    cv_.notify_all();
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Set under the lock, so a waiter cannot check it and then sleep through the notification.
  ended_ = true;
  cv_.notify_all();
}

}  // namespace httppeer
