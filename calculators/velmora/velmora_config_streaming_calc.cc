// VelmoraConfigStreamingCalculator: re-emits each new settings record once, at
// the timestamp of the next CLOCK packet after its arrival, sharing the
// received payload. Every other CLOCK timestamp only settles OUTPUT's bound,
// so consumers never wait for settings that are not coming.
//
// OUTPUT's bound follows the CLOCK timestamps only (no timestamp offset): the
// inputs are immediate, so a record may be handled alone before a frame of
// the same timestamp, and an offset of 0 would already have moved the bound
// past that frame, failing the run when the record is sent there.
#include "deps/mediapipe/framework/api2/node.h"
#include "deps/mediapipe/framework/port/logging.h"
#include "velmora/settings/settings.h"

namespace velmora {

using mediapipe::CalculatorContext;
using mediapipe::CalculatorContract;
using mediapipe::api2::AnyType;
using mediapipe::api2::Input;
using mediapipe::api2::Output;
using mediapipe::api2::StreamHandler;
using mediapipe::api2::TimestampChange;

// In a graph file:
//   node {
//     calculator: "VelmoraConfigStreamingCalculator"
//     name: "StreamVelmoraConfig"
//     input_stream: "CLOCK:input_video"
//     input_stream: "VELMORA_CONFIG:velmora_config"
//     output_stream: "OUTPUT:cached_config"
//   }
class VelmoraConfigStreamingCalculator : public mediapipe::api2::Node {
 public:
  static constexpr Input<AnyType> clock{"CLOCK"};
  static constexpr Input<VelmoraConfig> velmora_config{"VELMORA_CONFIG"};
  static constexpr Output<VelmoraConfig> output{"OUTPUT"};
  MEDIAPIPE_NODE_CONTRACT(clock, velmora_config, output, StreamHandler("ImmediateInputStreamHandler"),
                          TimestampChange::Arbitrary());

  static absl::Status UpdateContract(CalculatorContract* cc) {
    RET_CHECK(clock(cc).IsConnected());
    RET_CHECK(velmora_config(cc).IsConnected());
    RET_CHECK(output(cc).IsConnected());
    cc->SetProcessTimestampBounds(false);
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext*) override { return absl::OkStatus(); }

  absl::Status Process(CalculatorContext* cc) override {
    if (!velmora_config(cc).IsEmpty()) {
      LOG(INFO) << "Config streamer got new config";
      config_ = velmora_config(cc).packet();
      pending_ = true;
    }
    if (!clock(cc).IsEmpty()) {
      const mediapipe::Timestamp t = clock(cc).timestamp();
      if (pending_) {
        pending_ = false;
        output(cc).Send(mediapipe::Packet(config_), t);
      } else {
        output(cc).SetNextTimestampBound(t.NextAllowedInStream());
      }
    }
    return absl::OkStatus();
  }

 private:
  bool pending_ = false;
  mediapipe::Packet config_;  // the last received record; its payload is shared, never copied
};
MEDIAPIPE_REGISTER_NODE(VelmoraConfigStreamingCalculator);

}  // namespace velmora
