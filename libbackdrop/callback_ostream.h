// The controller log adapter: the controller code writes its lines to a stream
// it fetches from a process-wide hook (velmora::comms::set_comms_log_stream);
// inside the client that stream is a CallbackOstream whose buffer hands each
// complete line to a callback, which writes it as one debug record of the
// helper's logger.
#ifndef LIBBACKDROP_CALLBACK_OSTREAM_H_
#define LIBBACKDROP_CALLBACK_OSTREAM_H_

#include <functional>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>
#include <unordered_map>

namespace backdrop {

// A stream buffer without a put area: every character reaches overflow, which
// collects it into the writing thread's own line and hands the line (without
// its newline) to the callback at each newline. A flush emits nothing.
//
// Thread safety: any number of threads may write at once; each thread's
// characters form its own lines, so lines stay whole. The callback runs on
// the writing thread, outside the buffer's lock.
class CallbackStreambuf : public std::streambuf {
 public:
  using LineCallback = std::function<void(const std::string&)>;
  explicit CallbackStreambuf(LineCallback callback);
  ~CallbackStreambuf() override;

 protected:
  int_type overflow(int_type c) override;

 private:
  LineCallback callback_;
  std::mutex mutex_;  // guards lines_
  std::unordered_map<std::thread::id, std::string> lines_;
};

class CallbackOstream : public std::ostream {
 public:
  explicit CallbackOstream(CallbackStreambuf::LineCallback callback);
  ~CallbackOstream() override;

 private:
  CallbackStreambuf buffer_;
};

// Standard output while the helper's logger has not been fetched; afterwards
// the process-wide adapter stream (made on first use, lives until unload).
std::ostream& get_velmora_log_stream();
// "[COMMS_LOG] - "
std::string velmora_log_prefix();
// Makes the two functions above the controller side's log hooks.
void install_log_adapter();

}  // namespace backdrop

#endif  // LIBBACKDROP_CALLBACK_OSTREAM_H_
