/*
 * Turns normalized face landmarks into a metric mesh and a pose matrix. The two validators
 * establish what the rest relies on without checking again: a usable camera, indices within the
 * mesh and a positive weight sum. The constructor unpacks the canonical vertices and the fit basis
 * once, and Estimate then handles each face alone through EstimateOne. That method places the
 * landmarks on the camera's near plane, finds the face's depth by repeated calls to FitSimilarity,
 * and writes out the lifted points with the final fit.
 */
#include "deps/mediapipe/modules/face_geometry/libs/geometry_pipeline.h"

#include <Eigen/Dense>
#include <cmath>
#include <string>
#include <utility>

namespace mediapipe::face_geometry {
namespace {

// The vertex buffer is one flat list of floats, so vertex i starts at i * 5 and its u and v sit at
// offsets 3 and 4.
constexpr int kVertexSize = 5;  // x, y, z, u, v
constexpr double kPi = 3.14159265358979323846;
// Fit rounds: the depth from the first fit corrects the perspective of the
// second; more rounds change nothing measurable.
constexpr int kFitRounds = 3;

using Points = std::vector<std::array<double, 3>>;

}  // namespace

absl::Status ValidateEnvironment(const Environment& environment) {
  if (!environment.has_perspective_camera()) return absl::InvalidArgumentError("environment without a camera");
  const PerspectiveCamera& camera = environment.perspective_camera();
  // The comparisons are written as negated conditions so that NaN, for which every comparison is
  // false, is rejected as well. At 180 degrees the tangent used for the near-plane height would
  // have no finite value.
  if (!(camera.vertical_fov_degrees() > 0.0f && camera.vertical_fov_degrees() < 180.0f)) {
    return absl::InvalidArgumentError("vertical_fov_degrees must lie strictly between 0 and 180");
  }
  if (!(camera.near() > 0.0f)) return absl::InvalidArgumentError("near must be above 0");
  if (!(camera.far() > camera.near())) return absl::InvalidArgumentError("far must be above near");
  if (environment.origin_point_location() != TOP_LEFT_CORNER &&
      environment.origin_point_location() != BOTTOM_LEFT_CORNER) {
    return absl::InvalidArgumentError("origin_point_location must be set");
  }
  return absl::OkStatus();
}

absl::Status ValidateMetadata(const GeometryPipelineMetadata& metadata) {
  const Mesh3d& mesh = metadata.canonical_mesh();
  if (mesh.vertex_type() != Mesh3d::VERTEX_PT || mesh.primitive_type() != Mesh3d::TRIANGLE) {
    return absl::InvalidArgumentError("canonical mesh must be VERTEX_PT triangles");
  }
  // An empty buffer needs its own test, since 0 % 5 is 0 and would pass as whole vertices.
  if (mesh.vertex_buffer_size() == 0 || mesh.vertex_buffer_size() % kVertexSize != 0) {
    return absl::InvalidArgumentError("canonical mesh vertex buffer is not whole vertices");
  }
  const uint32_t vertices = static_cast<uint32_t>(mesh.vertex_buffer_size() / kVertexSize);
  if (mesh.index_buffer_size() % 3 != 0) return absl::InvalidArgumentError("canonical mesh has a partial triangle");
  for (uint32_t index : mesh.index_buffer()) {
    if (index >= vertices) return absl::InvalidArgumentError("canonical mesh index past its vertices");
  }
  double total = 0.0;
  for (const WeightedLandmarkRef& ref : metadata.procrustes_landmark_basis()) {
    // Landmark ids double as canonical vertex numbers, so the vertex count is the limit for both.
    if (ref.landmark_id() >= vertices) return absl::InvalidArgumentError("basis landmark past the canonical mesh");
    if (!(ref.weight() >= 0.0f)) return absl::InvalidArgumentError("basis weight below 0");
    total += ref.weight();
  }
  // The fit divides by this sum. An empty basis, or one with only zero weights, leaves it at 0 and
  // is refused here.
  if (!(total > 0.0)) return absl::InvalidArgumentError("basis weights sum to 0");
  return absl::OkStatus();
}

// Closed-form weighted least squares: centre both point sets on their weighted means, take the
// rotation from the SVD of their covariance, then the scale, and last the translation that maps
// one mean onto the other. Points pair up by index.
SimilarityFit FitSimilarity(const Points& source, const Points& target, const std::vector<double>& weights) {
  double total = 0.0;
  Eigen::Vector3d mean_s = Eigen::Vector3d::Zero(), mean_t = Eigen::Vector3d::Zero();
  for (size_t i = 0; i < source.size(); ++i) {
    total += weights[i];
    mean_s += weights[i] * Eigen::Vector3d(source[i].data());
    mean_t += weights[i] * Eigen::Vector3d(target[i].data());
  }
  mean_s /= total;
  mean_t /= total;
  Eigen::Matrix3d cov = Eigen::Matrix3d::Zero();
  double var_s = 0.0;
  for (size_t i = 0; i < source.size(); ++i) {
    const Eigen::Vector3d s = Eigen::Vector3d(source[i].data()) - mean_s;
    const Eigen::Vector3d t = Eigen::Vector3d(target[i].data()) - mean_t;
    // With target times transposed source, U * V^T rotates source onto target; swapping the
    // factors would give the inverse rotation.
    cov += weights[i] * t * s.transpose();
    var_s += weights[i] * s.squaredNorm();
  }
  cov /= total;
  var_s /= total;
  Eigen::JacobiSVD<Eigen::Matrix3d> svd(cov, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::Matrix3d d = Eigen::Matrix3d::Identity();
  // A negative determinant means the best orthogonal matrix is a mirror image. Flipping the last
  // axis, which belongs to the smallest singular value, gives the nearest true rotation at the
  // least cost to the fit.
  if ((svd.matrixU() * svd.matrixV().transpose()).determinant() < 0.0) d(2, 2) = -1.0;
  const Eigen::Matrix3d r = svd.matrixU() * d * svd.matrixV().transpose();
  SimilarityFit fit;
  // For a target that is the source doubled, the trace is twice var_s and the scale is 2. If the
  // weighted source points coincide, var_s is 0 and the scale becomes 0, which EstimateOne reports
  // as degenerate.
  fit.scale = var_s > 0.0 ? (svd.singularValues().asDiagonal() * d).trace() / var_s : 0.0;
  const Eigen::Vector3d t = mean_t - fit.scale * r * mean_s;
  for (int row = 0; row < 3; ++row) {
    for (int col = 0; col < 3; ++col) fit.rotation[row * 3 + col] = r(row, col);
    fit.translation[row] = t(row);
  }
  return fit;
}

GeometryPipeline::GeometryPipeline(Environment environment, GeometryPipelineMetadata metadata)
    : environment_(std::move(environment)), metadata_(std::move(metadata)) {
  // canonical_ must be filled before the basis loop, which copies vertices out of it. Points and
  // weights are appended together, so entry k of both belongs to basis entry k.
  const auto& vb = metadata_.canonical_mesh().vertex_buffer();
  for (int i = 0; i + kVertexSize <= vb.size(); i += kVertexSize) canonical_.push_back({vb[i], vb[i + 1], vb[i + 2]});
  for (const WeightedLandmarkRef& ref : metadata_.procrustes_landmark_basis()) {
    basis_points_.push_back(canonical_[ref.landmark_id()]);
    basis_weights_.push_back(ref.weight());
  }
}

absl::StatusOr<std::vector<FaceGeometry>> GeometryPipeline::Estimate(const std::vector<NormalizedLandmarkList>& faces,
                                                                     int width, int height) const {
  // Checked before the loop, so a bad frame size fails even without faces; the height is a divisor
  // in EstimateOne.
  if (width <= 0 || height <= 0) {
    return absl::InvalidArgumentError("frame size " + std::to_string(width) + "x" + std::to_string(height));
  }
  std::vector<FaceGeometry> out;
  out.reserve(faces.size());
  for (const NormalizedLandmarkList& face : faces) {
    absl::StatusOr<FaceGeometry> one = EstimateOne(face, width, height);
    if (!one.ok()) return one.status();
    out.push_back(*std::move(one));
  }
  return out;
}

absl::StatusOr<FaceGeometry> GeometryPipeline::EstimateOne(const NormalizedLandmarkList& face, int width,
                                                           int height) const {
  const size_t n = canonical_.size();
  // Landmarks beyond the mesh's vertex count are allowed and ignored.
  if (static_cast<size_t>(face.landmark_size()) < n) {
    return absl::InvalidArgumentError("a face of " + std::to_string(face.landmark_size()) +
                                      " landmarks; the canonical mesh has " + std::to_string(n));
  }
  const PerspectiveCamera& camera = environment_.perspective_camera();
  const double near = camera.near();
  // Height of the view at the near plane. With near 1 and a 90 degree field of view it is 2 *
  // tan(45 degrees) = 2, and a 1280x720 frame then has a width of 2 * 1280 / 720, about 3.56.
  const double near_h = 2.0 * near * std::tan(0.5 * camera.vertical_fov_degrees() * kPi / 180.0);
  const double near_w = near_h * width / height;
  const bool top_left = environment_.origin_point_location() == TOP_LEFT_CORNER;

  // The landmarks on the near plane, z as depth offsets in the same units.
  Points screen(n);
  for (size_t i = 0; i < n; ++i) {
    const NormalizedLandmark& l = face.landmark(static_cast<int>(i));
    if (!std::isfinite(l.x()) || !std::isfinite(l.y()) || !std::isfinite(l.z())) {
      return absl::InvalidArgumentError("a landmark that is not finite");
    }
    // Subtracting 0.5 puts the frame's centre on the camera axis. With a top-left origin y is
    // flipped so that it grows upward: y = 0 lands at +0.5 * near_h. Depth is scaled by the width
    // because z is in the units of x.
    screen[i] = {(l.x() - 0.5) * near_w, ((top_left ? 1.0 - l.y() : l.y()) - 0.5) * near_h, l.z() * near_w};
  }
  const auto basis_of = [&](const Points& all) {
    Points b;
    b.reserve(basis_points_.size());
    // Follows the same metadata order as basis_points_ and basis_weights_, because the fit pairs
    // entries by index.
    for (const WeightedLandmarkRef& ref : metadata_.procrustes_landmark_basis()) b.push_back(all[ref.landmark_id()]);
    return b;
  };

  // Weak perspective first: the near-plane face is the canonical one scaled
  // by near / depth. Each round lifts the landmarks to that depth, refits,
  // and corrects the depth by the scale left over.
  Points flat(n);
  // z is negated because smaller landmark z means nearer, while along the camera's -z view
  // direction nearer points have the larger z. Unflipped, the face would be mirrored in depth.
  for (size_t i = 0; i < n; ++i) flat[i] = {screen[i][0], screen[i][1], -screen[i][2]};
  double s = FitSimilarity(basis_points_, basis_of(flat), basis_weights_).scale;
  // The negated test also catches NaN. A scale of 0 would make the division below meaningless.
  if (!(s > 0.0)) return absl::InvalidArgumentError("the face's landmarks are degenerate");
  Points metric(n);
  for (int round = 0; round < kFitRounds; ++round) {
    // A face that appears at 0.02 of its canonical size with near 1 lies at depth 50.
    const double depth = near / s;
    for (size_t i = 0; i < n; ++i) {
      // Dividing by s brings the near-plane depth offset to canonical units; scaling x and y by d
      // / near then moves the point along its ray from the camera, so it still projects to the
      // same place on screen.
      const double d = depth + screen[i][2] / s;
      metric[i] = {screen[i][0] * d / near, screen[i][1] * d / near, -d};
    }
    const double left = FitSimilarity(basis_points_, basis_of(metric), basis_weights_).scale;
    if (!(left > 0.0)) return absl::InvalidArgumentError("the face's landmarks are degenerate");
    // If the lifted face came out 1.25 times too large, it was placed too far away: s goes from
    // 0.02 to 0.025 and the next depth from 50 to 40.
    s *= left;
  }
  // Fitted to the points of the last round, the same ones written to the mesh below, so the pose
  // and the mesh describe the same placement.
  const SimilarityFit pose = FitSimilarity(basis_points_, basis_of(metric), basis_weights_);

  FaceGeometry geometry;
  Mesh3d* mesh = geometry.mutable_mesh();
  mesh->set_vertex_type(Mesh3d::VERTEX_PT);
  mesh->set_primitive_type(Mesh3d::TRIANGLE);
  const auto& canonical_vb = metadata_.canonical_mesh().vertex_buffer();
  for (size_t i = 0; i < n; ++i) {
    for (double v : metric[i]) mesh->add_vertex_buffer(static_cast<float>(v));
    // Texture coordinates do not depend on the pose and are copied from the canonical mesh. Vertex
    // order is kept too, so the canonical triangle indices stay valid for the new mesh.
    mesh->add_vertex_buffer(canonical_vb[static_cast<int>(i * kVertexSize + 3)]);
    mesh->add_vertex_buffer(canonical_vb[static_cast<int>(i * kVertexSize + 4)]);
  }
  *mesh->mutable_index_buffer() = metadata_.canonical_mesh().index_buffer();
  MatrixData* matrix = geometry.mutable_pose_transform_matrix();
  matrix->set_rows(4);
  matrix->set_cols(4);
  matrix->set_layout(MatrixData::COLUMN_MAJOR);
  // The outer loop runs over columns to match the declared layout; the translation therefore lands
  // in entries 12 to 14 of the packed data. The scale is folded into the upper 3x3 block, so that
  // block is a pure rotation only when the scale is 1.
  for (int col = 0; col < 4; ++col) {
    for (int row = 0; row < 4; ++row) {
      double v;
      if (row == 3) {
        v = col == 3 ? 1.0 : 0.0;
      } else if (col == 3) {
        v = pose.translation[row];
      } else {
        v = pose.scale * pose.rotation[row * 3 + col];
      }
      matrix->add_packed_data(static_cast<float>(v));
    }
  }
  return geometry;
}

}  // namespace mediapipe::face_geometry
