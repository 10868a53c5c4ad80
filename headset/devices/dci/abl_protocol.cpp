/*
 * Turns light, ringtone and volume commands into 64-byte frames and judges the device's answers. A
 * Protocol method wraps the caller's request in a local command object, and send_command runs the
 * exchange: empty the receive side if asked, serialize and write one frame, then read frames until
 * one parses or an error ends the wait. Parsers signal trouble by throwing abl_request_exception,
 * and its code decides whether send_command reads on or gives up. One deadline, fixed at the
 * start, bounds the whole exchange.
 */
#include "headset/devices/dci/abl_protocol.h"

#include <algorithm>
#include <chrono>

#include "headset/devices/dci/logger.h"
#include "platform/clock.h"

namespace ulkora::dci::abl {

// Writes the low `bytes` bytes of value, lowest first: put(0x12345, 2) stores 45 23 and drops the
// 1. bytes must not exceed 8, the width of value.
void OutputStream::put(std::uint64_t value, std::size_t bytes) {
  // Checked before the first byte goes out, so a put that does not fit leaves the buffer and the
  // position unchanged.
  if (static_cast<std::size_t>(end_ - cur_) < bytes)
    throw abl_request_exception(3010, L"Attempting to write past the end of output stream");
  for (std::size_t i = 0; i < bytes; ++i) *cur_++ = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint8_t InputStream::get() {
  if (cur_ >= end_) throw abl_request_exception(3010, L"Attempting to read past the end of input stream");
  return *cur_++;
}

void LedLights::Request::serialize(OutputStream& out) const {
  out.put(0x01, 1);
  // 18 is the size of a flash message counted from its first byte: 3 header, 6 colour, 1 mode, 4
  // pattern and 4 timing bytes.
  out.put(18, 1);
  out.put(2, 1);
  for (std::uint8_t c : first_) out.put(c, 1);
  for (std::uint8_t c : second_) out.put(c, 1);
  out.put(mode_, 1);
  // The four bytes are written in every mode, so what follows starts at offset 14 whether or not a
  // pattern applies.
  out.put(mode_ == kFlash ? pattern_ : 0, 4);
  if (mode_ == kFlash) {
    std::int64_t on = on_ms_, off = off_ms_;
    // The on and off times travel in two bytes each. Without the clamp put would keep only the low
    // 16 bits, and 70000 ms would go out as 4464.
    if (on > 65535) {
      logger().error(L"ABL flash on time exceeds limit: %d ms\n", 65535);
      on = 65535;
    }
    if (off > 65535) {
      logger().error(L"ABL flash off time exceeds limit: %d ms\n", 65535);
      off = 65535;
    }
    // Also catches zero and negative times, such as the default 0 of a flash request built without
    // times.
    if (on < 20) {
      logger().error(L"ABL flash on time must be >= 20 ms\n");
      on = 20;
    }
    if (off < 20) {
      logger().error(L"ABL flash off time must be >= 20 ms\n");
      off = 20;
    }
    out.put(static_cast<std::uint64_t>(on), 2);
    out.put(static_cast<std::uint64_t>(off), 2);
  } else if (mode_ == kBreathing) {
    std::int64_t period = period_ms_;
    if (period > 4294967295LL) {
      logger().error(L"ABL breath duration exceeds limit: %d ms\n", -1);
      period = 4294967295LL;
    }
    if (period < 0) {
      logger().error(L"ABL breath duration must be positive, >= 0 ms\n");
      period = 0;
    }
    // The clamps keep period within 32 bits, so its value sits in bytes 14 to 17 and the upper
    // four bytes written here are zero.
    out.put(static_cast<std::uint64_t>(period), 8);
  }
}

// Takes the bytes in frame order: one skipped, then length, command and status. The code thrown
// matters to send_command: 3011, for an answer to some other command, makes it read another frame,
// while 3010 and 3003 end the exchange.
void LedLights::Response::parse(InputStream& in) {
  in.get();
  if (in.get() < 4) throw abl_request_exception(3010, L"Set LED light failed: Invalid reply packet received");
  if (in.get() != 2) throw abl_request_exception(3011, L"Set LED light failed: Unexpected reply received");
  const std::uint8_t status = in.get();
  if (status == 1) throw abl_request_exception(3003, L"Set LED light failed: Device reports mode unsupported by device");
  if (status != 0) throw abl_request_exception(3003, L"Set LED light failed: unknown error");
}

void PlayRingtone::Request::serialize(OutputStream& out) const {
  out.put(0x01, 1);
  // The 9 counts the whole message: 3 header bytes, tone, mode and a 4-byte duration.
  out.put(9, 1);
  out.put(4, 1);
  out.put(tone_, 1);
  out.put(mode_, 1);
  out.put(duration_, 4);
}

void PlayRingtone::Response::parse(InputStream& in) {
  in.get();
  if (in.get() < 4) throw abl_request_exception(3010, L"Play Ringtone failed: Invalid packet received");
  if (in.get() != 4) throw abl_request_exception(3011, L"PlayRingtone: Unexpected reply received");
  const std::uint8_t status = in.get();
  if (status == 1) throw abl_request_exception(3003, L"Play Ringtone failed: Ringtone is invalid");
  if (status == 2) throw abl_request_exception(3003, L"Play Ringtone failed: Device reports unsupported mode");
  if (status != 0) throw abl_request_exception(3003, L"Play Ringtone failed: unknown error");
}

void SetVolume::Request::serialize(OutputStream& out) const {
  out.put(0x01, 1);
  out.put(4, 1);
  out.put(8, 1);
  out.put(level_, 1);
}

void SetVolume::Response::parse(InputStream& in) {
  in.get();
  // Length and command are checked only after the echoed level is consumed, which leaves the
  // status, here the fifth byte, as the next one to get. The early reads cannot run out because
  // send_command parses only full 64-byte frames.
  const std::uint8_t length = in.get();
  const std::uint8_t command = in.get();
  in.get();  // the level echoed
  if (length < 4) throw abl_request_exception(3010, L"Set Volume: Invalid packet received");
  if (command != 8) throw abl_request_exception(3011, L"SetVolume: Unexpected reply received");
  if (in.get() != 0) throw abl_request_exception(3003, L"Set Volume: returned unexpected error");
}

// Returns 0 once a reply parses, otherwise the code of the failure that ended the exchange. The
// request is written once; only the reading is repeated.
int AblRequestResponse::send_command(DeviceIO& io, Response& response, bool drain, const platform::Clock& clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto deadline = clock.steady_now() + std::chrono::milliseconds(kExchangeBudgetMs);
  // The time left of the exchange's budget, at most `cap` ms; 0 when spent.
  auto left = [&](std::int64_t cap) -> std::int64_t {
    // Rounds up so that a remainder of 0.3 ms still counts as 1, and 0 comes out only when the
    // budget is spent.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(deadline - clock.steady_now()).count();
    return std::clamp<std::int64_t>(ms, 0, cap);
  };
  std::array<std::uint8_t, kFrameSize> buffer{};
  int code = 0;
  auto finish = [&](int rc) {
    if (rc != 0) logger().error(L"AblRequestResponse::send_command failed with code %d\n", rc);
    return rc;
  };
  // Removes reports left from earlier traffic, so that they are not taken for the reply. Each read
  // waits 1 ms, and the first time-out means nothing is queued.
  if (drain) {
    int discarded = 0;
    for (;;) {
      buffer.fill(0);
      std::uint32_t got = 0;
      std::int64_t timeout = 1;
      const int rc = io.read(buffer.data(), kFrameSize, got, timeout);
      if (rc == 0) {
        ++discarded;
        // If draining used up the whole budget, the send below sees 0 ms left and the exchange
        // ends with kTimeout.
        if (left(1) == 0) break;  // a device that never stops sending
        continue;
      }
      if (rc == kTimeout) break;
      return finish(rc);
    }
    if (discarded > 0) logger().info(L"ABL empty recv buffer cnt: %d \n", discarded);
  }
  // Send.
  {
    buffer.fill(0);
    OutputStream out(buffer.begin(), buffer.end());
    get_request().serialize(out);
    std::uint32_t written = 0;
    std::int64_t timeout = left(30000);
    // The 2000 ms budget is below the 30000 cap, so it is the budget that limits this wait. A
    // spent budget skips the write, since a time-out of 0 may not mean "no wait" to the device
    // layer.
    int rc = timeout == 0 ? kTimeout : io.write(buffer.data(), kFrameSize, written, timeout);
    if (rc == kDeviceRemoved) throw dci_exception(1003, L"Failed to send ABL device request");
    if (rc == 0 && written < kFrameSize) {
      logger().error(L"ABL send_data failed to write all bytes to device\n");
      rc = 3011;
    }
    if (rc != 0) {
      logger().info(L"AblRequestResponse::send_command: send_request failed with code %d\n", rc);
      return finish(rc);
    }
  }
  // Receive.
  const int attempts = drain ? 25 : 1;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    buffer.fill(0);
    std::uint32_t got = 0;
    std::int64_t timeout = left(30000);
    if (timeout == 0) {
      code = kTimeout;
    } else {
      code = io.read(buffer.data(), kFrameSize, got, timeout);
      if (code == kDeviceRemoved) throw dci_exception(1003, L"Failed to receive ABL device response");
      if (code == 0 && got < kFrameSize) {
        logger().error(L"ABL recv_data failed to read all bytes from device\n");
        code = 3011;
      } else if (code == 0) {
        // Only parse runs inside the try, so the removal exception thrown above still reaches the
        // caller.
        try {
          InputStream in(buffer.data(), buffer.data() + kFrameSize);
          response.parse(in);
          return 0;
        } catch (const abl_request_exception& e) {
          logger().info(L"ABL retry i/o code: %d, message: %s\n", e.code(), e.wmessage().c_str());
          code = e.code();
        }
      }
    }
    logger().info(L"AblRequestResponse::send_command: receive_response failed with code %d cnt %d\n", code, attempt);
    // 3011 marks a short frame or a reply to another command, so the wanted one may still follow.
    // With drain set up to 25 frames are read, without it just one; any other code stops at once.
    if (code != 3011) break;
  }
  return finish(code);
}

int Protocol::set_led_lights(const LedLights::Request& request) {
  LedLights command(request);
  LedLights::Response response;
  return command.send_command(*io_, response, true);
}

int Protocol::play_ringtone(const PlayRingtone::Request& request) {
  PlayRingtone command(request);
  PlayRingtone::Response response;
  return command.send_command(*io_, response, true);
}

int Protocol::set_volume(const SetVolume::Request& request) {
  SetVolume command(request);
  SetVolume::Response response;
  return command.send_command(*io_, response, true);
}

}  // namespace ulkora::dci::abl
