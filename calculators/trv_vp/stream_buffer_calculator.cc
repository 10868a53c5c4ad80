// StreamBufferCalculator: delays its untagged stream by a number of packets
// derived from the settings (VELMORA_CONFIG): n = (1 / inference_fps) /
// (1 / render_fps + 1), truncated, while mask_buffer is 0. With n > 0 the
// first n packets leave at once and are held; from then on each call sends
// the packet received n calls earlier under the current timestamp.
//
// Rates that are not positive and finite give no delay (with a warning);
// a delay beyond kMaxBufferSize is held to it. Packets still held at Close
// are dropped: their timestamps were all used already.
#include <cmath>
#include <deque>

#include "deps/mediapipe/framework/calculator_framework.h"
#include "deps/mediapipe/framework/port/logging.h"
#include "velmora/settings/settings.h"

namespace mediapipe {

// In a graph file (none of ours uses it):
//   node {
//     calculator: "StreamBufferCalculator"
//     input_stream: "throttled_input_bgra"
//     input_stream: "VELMORA_CONFIG:cached_config"
//     output_stream: "throttled_input_bgra_buffered"
//   }
class StreamBufferCalculator : public CalculatorBase {
 public:
  // About ten seconds of frames at 30 per second: more would only hoard memory.
  static constexpr int kMaxBufferSize = 300;

  static absl::Status GetContract(CalculatorContract* cc) {
    RET_CHECK(cc->Inputs().NumEntries("") >= 1);
    RET_CHECK(cc->Outputs().NumEntries("") >= 1);
    cc->Inputs().Get("", 0).SetAny();
    cc->Outputs().Get("", 0).SetSameAs(&cc->Inputs().Get("", 0));
    if (cc->Inputs().HasTag("VELMORA_CONFIG")) {
      cc->Inputs().Tag("VELMORA_CONFIG").Set<velmora::VelmoraConfig>();
    }
    cc->SetTimestampOffset(0);
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext*) override { return absl::OkStatus(); }

  absl::Status Process(CalculatorContext* cc) override {
    if (cc->Inputs().HasTag("VELMORA_CONFIG") && !cc->Inputs().Tag("VELMORA_CONFIG").IsEmpty()) {
      const auto& config = cc->Inputs().Tag("VELMORA_CONFIG").Get<velmora::VelmoraConfig>();
      buffering_ = config.mask_buffer == 0;
      buffer_size_ = size_for(config.render_fps, config.inference_fps);
    }
    const Packet& data = cc->Inputs().Get("", 0).Value();
    // A timestamp with settings only: there is nothing to hold or send.
    if (data.IsEmpty()) return absl::OkStatus();

    OutputStreamShard& out = cc->Outputs().Get("", 0);
    if (buffering_ && buffer_size_ != 0) {
      buffer_.push_back(data);
      if (static_cast<int>(buffer_.size()) > buffer_size_) {
        out.AddPacket(buffer_.front().At(cc->InputTimestamp()));
        buffer_.pop_front();
        return absl::OkStatus();
      }
    }
    out.AddPacket(data);
    return absl::OkStatus();
  }

  absl::Status Close(CalculatorContext*) override {
    if (!buffer_.empty()) {
      LOG(INFO) << "dropping " << buffer_.size() << " held packets";
      buffer_.clear();
    }
    return absl::OkStatus();
  }

 private:
  static int size_for(float render_fps, float inference_fps) {
    if (!(render_fps > 0.0f) || !(inference_fps > 0.0f) || !std::isfinite(render_fps) ||
        !std::isfinite(inference_fps)) {
      LOG(WARNING) << "rates render_fps " << render_fps << " and inference_fps " << inference_fps
                   << " give no buffer size; not buffering";
      return 0;
    }
    const float size = (1.0f / inference_fps) / (1.0f / render_fps + 1.0f);
    if (!std::isfinite(size) || size > static_cast<float>(kMaxBufferSize)) {
      LOG(WARNING) << "buffer size " << size << " held to " << kMaxBufferSize;
      return kMaxBufferSize;
    }
    return static_cast<int>(size);
  }

  std::deque<Packet> buffer_;
  int buffer_size_ = 0;
  bool buffering_ = true;
};
REGISTER_CALCULATOR(StreamBufferCalculator);

}  // namespace mediapipe
