// FaceGeometryEnvGeneratorCalculator: the face-geometry environment (screen
// origin and perspective camera) from its options, as the output side
// packet ENVIRONMENT. An unusable camera fails Open.
#include "deps/mediapipe/framework/calculator_framework.h"
#include "deps/mediapipe/modules/face_geometry/env_generator_calculator.pb.h"
#include "deps/mediapipe/modules/face_geometry/libs/geometry_pipeline.h"
#include "deps/mediapipe/modules/face_geometry/protos/environment.pb.h"

namespace mediapipe {

// The work is all done in Open, so the environment is ready as a side packet before consumers that
// need it at their own Open.
class FaceGeometryEnvGeneratorCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->OutputSidePackets().Tag("ENVIRONMENT").Set<face_geometry::Environment>();
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext* cc) override {
    const face_geometry::Environment& environment =
        cc->Options<FaceGeometryEnvGeneratorCalculatorOptions>().environment();
    // The shared validator is the one the geometry pipeline calculator applies too, so both accept
    // the same cameras.
    if (absl::Status valid = face_geometry::ValidateEnvironment(environment); !valid.ok()) {
      return absl::InvalidArgumentError("invalid face-geometry environment: " + std::string(valid.message()));
    }
    // The packet gets its own copy, because `environment` is only a reference into the node's
    // options.
    cc->OutputSidePackets().Tag("ENVIRONMENT").Set(MakePacket<face_geometry::Environment>(environment));
    return absl::OkStatus();
  }

  // There are no streams to read, hence nothing to do per timestamp.
  absl::Status Process(CalculatorContext*) override { return absl::OkStatus(); }
};
REGISTER_CALCULATOR(FaceGeometryEnvGeneratorCalculator);

}  // namespace mediapipe
