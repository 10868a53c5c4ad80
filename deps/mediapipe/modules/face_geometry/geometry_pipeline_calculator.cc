// FaceGeometryPipelineCalculator: per frame, one face geometry (metric mesh
// and pose of the canonical face) for every landmark list.
//
// Side packet ENVIRONMENT (face_geometry::Environment); inputs IMAGE_SIZE
// (std::pair<int, int>, width and height) and MULTI_FACE_LANDMARKS
// (std::vector<NormalizedLandmarkList>); output MULTI_FACE_GEOMETRY
// (std::vector<face_geometry::FaceGeometry>), sent whenever both inputs
// arrive. The metadata (canonical mesh, fit basis) is read at Open through
// the resource provider from the options' metadata_path.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "deps/mediapipe/framework/calculator_framework.h"
#include "deps/mediapipe/framework/formats/landmark.pb.h"
#include "deps/mediapipe/modules/face_geometry/geometry_pipeline_calculator.pb.h"
#include "deps/mediapipe/modules/face_geometry/libs/geometry_pipeline.h"
#include "deps/mediapipe/util/resource_util.h"

namespace mediapipe {

// Open turns the environment and the metadata file into one GeometryPipeline, and Process only
// passes frames to it. The pipeline is not changed after Open, so no result depends on earlier
// frames.
class FaceGeometryPipelineCalculator : public CalculatorBase {
 public:
  static absl::Status GetContract(CalculatorContract* cc) {
    cc->InputSidePackets().Tag("ENVIRONMENT").Set<face_geometry::Environment>();
    cc->Inputs().Tag("IMAGE_SIZE").Set<std::pair<int, int>>();
    cc->Inputs().Tag("MULTI_FACE_LANDMARKS").Set<std::vector<NormalizedLandmarkList>>();
    cc->Outputs().Tag("MULTI_FACE_GEOMETRY").Set<std::vector<face_geometry::FaceGeometry>>();
    // Offset 0 lets the output's bound follow the inputs, so a timestamp for which Process sends
    // nothing still settles downstream.
    cc->SetTimestampOffset(0);
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext* cc) override {
    const face_geometry::Environment& environment =
        cc->InputSidePackets().Tag("ENVIRONMENT").Get<face_geometry::Environment>();
    // The side packet can come from any producer, so it is checked here again before the pipeline
    // relies on it.
    MP_RETURN_IF_ERROR(face_geometry::ValidateEnvironment(environment));
    const std::string& path = cc->Options<FaceGeometryPipelineCalculatorOptions>().metadata_path();
    std::string bytes;
    // The last argument asks for a binary read, since the file holds a serialized proto whose
    // bytes must arrive unchanged.
    if (absl::Status read = GetResourceContents(path, &bytes, true); !read.ok()) {
      return absl::NotFoundError("cannot read face-geometry metadata \"" + path + "\": " +
                                 std::string(read.message()));
    }
    face_geometry::GeometryPipelineMetadata metadata;
    if (!metadata.ParseFromString(bytes)) {
      return absl::InvalidArgumentError("face-geometry metadata \"" + path + "\" does not parse");
    }
    // Parsing proves only the wire format. This check must come before the pipeline is built,
    // because its constructor indexes the canonical vertices by the basis landmark ids without
    // testing them.
    if (absl::Status valid = face_geometry::ValidateMetadata(metadata); !valid.ok()) {
      return absl::InvalidArgumentError("face-geometry metadata \"" + path + "\": " + std::string(valid.message()));
    }
    pipeline_ = std::make_unique<face_geometry::GeometryPipeline>(environment, std::move(metadata));
    return absl::OkStatus();
  }

  absl::Status Process(CalculatorContext* cc) override {
    // Either input may be missing at a timestamp, and reading an empty one with Get would fail, so
    // such a frame is skipped without an error.
    if (cc->Inputs().Tag("IMAGE_SIZE").IsEmpty() || cc->Inputs().Tag("MULTI_FACE_LANDMARKS").IsEmpty()) {
      return absl::OkStatus();
    }
    const auto& size = cc->Inputs().Tag("IMAGE_SIZE").Get<std::pair<int, int>>();
    const auto& faces = cc->Inputs().Tag("MULTI_FACE_LANDMARKS").Get<std::vector<NormalizedLandmarkList>>();
    absl::StatusOr<std::vector<face_geometry::FaceGeometry>> geometries =
        pipeline_->Estimate(faces, size.first, size.second);
    // One unusable face or frame size makes Estimate fail as a whole, and returning its status
    // ends the graph run with that error.
    if (!geometries.ok()) return geometries.status();
    // Add takes ownership of the new vector. An empty landmark vector still yields a packet,
    // holding an empty vector, so consumers can tell "no faces" from "no input".
    cc->Outputs()
        .Tag("MULTI_FACE_GEOMETRY")
        .Add(new std::vector<face_geometry::FaceGeometry>(*std::move(geometries)), cc->InputTimestamp());
    return absl::OkStatus();
  }

 private:
  std::unique_ptr<face_geometry::GeometryPipeline> pipeline_;
};
REGISTER_CALCULATOR(FaceGeometryPipelineCalculator);

}  // namespace mediapipe
