// PacketPresenceCalculator: at each timestamp that PACKET settles, reports on
// PRESENCE whether a packet was there (true) or only the bound passed (false).
#include "deps/mediapipe/framework/api2/node.h"

namespace mediapipe {
namespace api2 {

class PacketPresenceCalculator : public Node {
 public:
  static constexpr Input<AnyType> kPacket{"PACKET"};
  static constexpr Output<bool> kPresence{"PRESENCE"};
  MEDIAPIPE_NODE_CONTRACT(kPacket, kPresence);

  static absl::Status UpdateContract(CalculatorContract* cc) {
    cc->SetProcessTimestampBounds(true);
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    kPresence(cc).Send(!kPacket(cc).IsEmpty());
    return absl::OkStatus();
  }
};
MEDIAPIPE_REGISTER_NODE(PacketPresenceCalculator);

}  // namespace api2
}  // namespace mediapipe
