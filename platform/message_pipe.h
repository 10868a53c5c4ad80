// Message pipes between processes of one user: one write is one message and
// one read returns one whole message.
//
// A pipe named N is a Unix-domain SOCK_SEQPACKET socket at
// <runtime dir>/pipes/N. The side that creates it listens (MessagePipeServer);
// the other connects. Names are single path elements: a name that is empty,
// holds '/' or a NUL, or is "." or "..", is refused.
//
// Thread safety: a MessagePipe may be read by one thread while another writes;
// `shutdown` may be called from any thread to end a blocked read.
#ifndef PLATFORM_MESSAGE_PIPE_H_
#define PLATFORM_MESSAGE_PIPE_H_

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "platform/clock.h"
#include "platform/unique_fd.h"

namespace platform {

bool is_valid_pipe_name(std::string_view name);

// The socket path of pipe `name` (the pipes folder is created and checked).
std::filesystem::path pipe_path(std::string_view name, std::error_code& ec);

class MessagePipe {
 public:
  // Connects to the pipe `name`. A pipe whose listener has no room yet (busy)
  // is retried until `busy_wait_ms` passes; then ec is errc::timed_out. A pipe
  // nobody listens on fails at once (no_such_file_or_directory or
  // connection_refused); an invalid name gives invalid_argument. The retries
  // wait on `clock`.
  static std::unique_ptr<MessagePipe> connect(std::string_view name, int busy_wait_ms, std::error_code& ec,
                                              const Clock& clock = Clock::real());

  ~MessagePipe();
  MessagePipe(const MessagePipe&) = delete;
  MessagePipe& operator=(const MessagePipe&) = delete;

  // Reads one message into `buffer`. Returns its length, 0 when the peer closed
  // the pipe (or after shutdown), and -1 on failure, also for a message longer
  // than `capacity` (ec = errc::message_size; the message is consumed).
  long read(void* buffer, std::size_t capacity, std::error_code& ec);
  // Writes one message whole. False on failure (a closed peer gives
  // errc::broken_pipe; no SIGPIPE is raised).
  bool write(const void* data, std::size_t size, std::error_code& ec);
  // Ends reads and writes in both directions; a blocked read returns 0.
  void shutdown();
  // True when a message (or the end of the pipe) is waiting, within timeout_ms
  // (negative: no limit).
  bool wait_readable(int timeout_ms);

 private:
  friend class MessagePipeServer;
  explicit MessagePipe(UniqueFd fd) : fd_(std::move(fd)) {}
  UniqueFd fd_;
};

class MessagePipeServer {
 public:
  // Creates pipe `name` and listens. A stale socket file of an earlier run is
  // replaced; a name that a live listener holds fails with address_in_use.
  static std::unique_ptr<MessagePipeServer> create(std::string_view name, std::error_code& ec);
  // Removes the socket file.
  ~MessagePipeServer();
  MessagePipeServer(const MessagePipeServer&) = delete;
  MessagePipeServer& operator=(const MessagePipeServer&) = delete;

  // Waits up to `timeout_ms` (negative: no limit) for a peer. nullptr on
  // time-out (ec = errc::timed_out) or failure.
  std::unique_ptr<MessagePipe> accept(int timeout_ms, std::error_code& ec);
  const std::filesystem::path& path() const { return path_; }

 private:
  MessagePipeServer(UniqueFd fd, std::filesystem::path path) : fd_(std::move(fd)), path_(std::move(path)) {}
  UniqueFd fd_;
  std::filesystem::path path_;
};

}  // namespace platform

#endif  // PLATFORM_MESSAGE_PIPE_H_
