// Face geometry from screen landmarks: each face's landmarks are lifted into
// the metric space of the environment's perspective camera (camera at the
// origin looking down -z, centimetres of the canonical face), and the
// canonical face is fitted onto them by weighted Procrustes (rotation, one
// scale, translation) over the metadata's landmark basis.
//
// Screen landmarks: x, y fractions of the frame (origin as the environment
// says), z relative depth in the units of x (smaller is nearer).
#ifndef DEPS_MEDIAPIPE_MODULES_FACE_GEOMETRY_LIBS_GEOMETRY_PIPELINE_H_
#define DEPS_MEDIAPIPE_MODULES_FACE_GEOMETRY_LIBS_GEOMETRY_PIPELINE_H_

#include <array>
#include <vector>

#include "absl/status/status.h"
#include "absl/status/statusor.h"
#include "deps/mediapipe/framework/formats/landmark.pb.h"
#include "deps/mediapipe/modules/face_geometry/protos/environment.pb.h"
#include "deps/mediapipe/modules/face_geometry/protos/face_geometry.pb.h"
#include "deps/mediapipe/modules/face_geometry/protos/geometry_pipeline_metadata.pb.h"

namespace mediapipe::face_geometry {

// OK when the camera is usable: 0 < fov < 180 degrees, 0 < near < far.
absl::Status ValidateEnvironment(const Environment& environment);

// OK when the canonical mesh is VERTEX_PT triangles whose indices name its
// vertices, and the basis names vertices with weights >= 0 summing above 0.
absl::Status ValidateMetadata(const GeometryPipelineMetadata& metadata);

// A weighted similarity fit: target ~= scale * rotation * source + translation.
struct SimilarityFit {
  std::array<double, 9> rotation{};  // row-major, orthonormal, det +1
  double scale = 0.0;
  std::array<double, 3> translation{};
};
// REQUIRES: equal sizes, weights >= 0 with a positive sum.
SimilarityFit FitSimilarity(const std::vector<std::array<double, 3>>& source,
                            const std::vector<std::array<double, 3>>& target, const std::vector<double>& weights);

class GeometryPipeline {
 public:
  // Both must have passed their Validate function.
  GeometryPipeline(Environment environment, GeometryPipelineMetadata metadata);

  // One geometry per list, in order. A list with fewer landmarks than the
  // canonical mesh has vertices, a frame size not above zero, or a landmark
  // that is not finite fails the whole call (nothing is read past a list).
  absl::StatusOr<std::vector<FaceGeometry>> Estimate(const std::vector<NormalizedLandmarkList>& faces, int width,
                                                     int height) const;

 private:
  absl::StatusOr<FaceGeometry> EstimateOne(const NormalizedLandmarkList& face, int width, int height) const;

  Environment environment_;
  GeometryPipelineMetadata metadata_;
  std::vector<std::array<double, 3>> canonical_;     // every canonical vertex
  std::vector<std::array<double, 3>> basis_points_;  // canonical basis vertices
  std::vector<double> basis_weights_;
};

}  // namespace mediapipe::face_geometry

#endif  // DEPS_MEDIAPIPE_MODULES_FACE_GEOMETRY_LIBS_GEOMETRY_PIPELINE_H_
