// The busylight's request/response protocol on 64-byte reports.
#ifndef HEADSET_DEVICES_DCI_ABL_PROTOCOL_H_
#define HEADSET_DEVICES_DCI_ABL_PROTOCOL_H_

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>

#include "headset/devices/dci/dci_exception.h"
#include "headset/devices/dci/device_io.h"
#include "platform/clock.h"

namespace ulkora::dci::abl {

// Reads and writes always ask for this many bytes, and send_command treats a shorter transfer as
// error 3011. Messages are shorter than the frame, whose rest stays zero.
constexpr std::size_t kFrameSize = 64;
// Every wait of one exchange together ends within this budget, so a busylight
// that stops answering cannot hold its caller for long.
constexpr std::int64_t kExchangeBudgetMs = 2000;

// A separate type lets send_command catch a rejected reply and turn it into a return code, while a
// plain dci_exception passes through to the caller.
class abl_request_exception : public dci_exception {
 public:
  using dci_exception::dci_exception;
};

using rgb_t = std::array<std::uint8_t, 3>;

// A bounds-checked cursor over a buffer it does not own; the buffer must outlive it.
class OutputStream {
 public:
  OutputStream(std::uint8_t* begin, std::uint8_t* end) : cur_(begin), end_(end) {}
  void put(std::uint64_t value, std::size_t bytes);  // little-endian
 private:
  std::uint8_t* cur_;
  std::uint8_t* end_;
};

// The reading counterpart, equally non-owning. get throws at the end instead of returning a
// marker, so parsers need no length checks of their own to stay inside the buffer.
class InputStream {
 public:
  InputStream(const std::uint8_t* begin, const std::uint8_t* end) : cur_(begin), end_(end) {}
  std::uint8_t get();
 private:
  const std::uint8_t* cur_;
  const std::uint8_t* end_;
};

// The frame exchange common to the commands. A subclass supplies the request through get_request,
// and the caller supplies the Response that judges the answer.
class AblRequestResponse {
 public:
  class Request {
   public:
    virtual ~Request() = default;
    // Called with a zeroed frame, so bytes an implementation does not write go out as zero.
    virtual void serialize(OutputStream& out) const = 0;
  };
  class Response {
   public:
    virtual ~Response() = default;
    // Returning normally means the device accepted the command; any refusal or mismatch must be
    // thrown as abl_request_exception, or send_command will not turn it into a code.
    virtual void parse(InputStream& in) = 0;
  };
  virtual ~AblRequestResponse() = default;
  // The reference points into the command object. Overrides narrow the return type to their own
  // nested Request, which C++ allows for a base-class reference.
  virtual const Request& get_request() const = 0;
  // One exchange, its budget measured on `clock`; throws dci_exception 1003
  // when the device is gone.
  int send_command(DeviceIO& io, Response& response, bool drain,
                   const platform::Clock& clock = platform::Clock::real());

 private:
  std::mutex mutex_;
};

class LedLights : public AblRequestResponse {
 public:
  // The value is sent as the mode byte and also selects which timing fields serialize appends: on
  // and off times for kFlash, a period for kBreathing, none for the others.
  enum Mode : std::uint8_t { kOff = 0, kSteady = 1, kFlash = 2, kBreathing = 3 };
  class Request : public AblRequestResponse::Request {
   public:
    Request(rgb_t first, rgb_t second, Mode mode) : first_(first), second_(second), mode_(mode) {}
    // For kFlash; serialize ignores the pattern and both times in other modes. Out-of-range times
    // are accepted here and clamped to 20..65535 ms when serialized.
    Request(rgb_t first, rgb_t second, Mode mode, std::uint32_t pattern, std::int64_t on_ms, std::int64_t off_ms)
        : first_(first), second_(second), mode_(mode), pattern_(pattern), on_ms_(on_ms), off_ms_(off_ms) {}
    // For kBreathing; the period is ignored in other modes and clamped to 0..4294967295 ms when
    // serialized.
    Request(rgb_t first, rgb_t second, Mode mode, std::int64_t period_ms)
        : first_(first), second_(second), mode_(mode), period_ms_(period_ms) {}
    void serialize(OutputStream& out) const override;
   private:
    rgb_t first_, second_;
    Mode mode_;
    std::uint32_t pattern_ = 0;
    std::int64_t on_ms_ = 0, off_ms_ = 0, period_ms_ = 0;
  };
  class Response : public AblRequestResponse::Response {
   public:
    void parse(InputStream& in) override;
  };
  explicit LedLights(Request r) : request_(std::move(r)) {}
  const Request& get_request() const override { return request_; }
 private:
  Request request_;
};

class PlayRingtone : public AblRequestResponse {
 public:
  class Request : public AblRequestResponse::Request {
   public:
    Request(std::uint8_t tone, std::uint8_t mode) : tone_(tone), mode_(mode) {}
    // The two-argument form above sends a duration of 0.
    Request(std::uint8_t tone, std::uint8_t mode, std::uint32_t duration) : tone_(tone), mode_(mode), duration_(duration) {}
    void serialize(OutputStream& out) const override;
   private:
    std::uint8_t tone_, mode_;
    std::uint32_t duration_ = 0;
  };
  class Response : public AblRequestResponse::Response {
   public:
    void parse(InputStream& in) override;
  };
  explicit PlayRingtone(Request r) : request_(std::move(r)) {}
  const Request& get_request() const override { return request_; }
 private:
  Request request_;
};

class SetVolume : public AblRequestResponse {
 public:
  class Request : public AblRequestResponse::Request {
   public:
    explicit Request(std::uint8_t level) : level_(level) {}
    void serialize(OutputStream& out) const override;
   private:
    std::uint8_t level_;
  };
  class Response : public AblRequestResponse::Response {
   public:
    void parse(InputStream& in) override;
  };
  explicit SetVolume(Request r) : request_(std::move(r)) {}
  const Request& get_request() const override { return request_; }
 private:
  Request request_;
};

// Owns the device channel and uses it for each command without a null check, so it must be built
// with a valid one. Methods return 0 or an error code, and throw dci_exception when send_command
// does.
class Protocol {
 public:
  explicit Protocol(std::unique_ptr<DeviceIO> io) : io_(std::move(io)) {}
  int set_led_lights(const LedLights::Request& request);
  int play_ringtone(const PlayRingtone::Request& request);
  int set_volume(const SetVolume::Request& request);
 private:
  std::shared_ptr<DeviceIO> io_;
};

}  // namespace ulkora::dci::abl

#endif  // HEADSET_DEVICES_DCI_ABL_PROTOCOL_H_
