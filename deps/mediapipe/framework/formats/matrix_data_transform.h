// A 4 x 4 transform from a MatrixData message, as the face-geometry pipeline
// writes its poses.
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_FORMATS_MATRIX_DATA_TRANSFORM_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_FORMATS_MATRIX_DATA_TRANSFORM_H_

#include <array>
#include <string>

#include "absl/status/statusor.h"
#include "deps/mediapipe/framework/formats/matrix_data.pb.h"

namespace mediapipe {

// The sixteen values in column-major order. The packed data is read as the
// message's layout says (column-major unless ROW_MAJOR, which is transposed).
// Anything but 4 rows, 4 columns and 16 values is an InvalidArgument error:
// a pose of another shape has no meaning as a transform.
inline absl::StatusOr<std::array<float, 16>> TransformFromMatrixDataProto(const MatrixData& data) {
  if (data.rows() != 4 || data.cols() != 4 || data.packed_data_size() != 16) {
    return absl::InvalidArgumentError("pose is " + std::to_string(data.rows()) + " x " +
                                      std::to_string(data.cols()) + " with " +
                                      std::to_string(data.packed_data_size()) + " values, not 4 x 4");
  }
  std::array<float, 16> out{};
  const bool row_major = data.layout() == MatrixData::ROW_MAJOR;
  for (int column = 0; column < 4; ++column) {
    for (int row = 0; row < 4; ++row) {
      out[column * 4 + row] = row_major ? data.packed_data(row * 4 + column) : data.packed_data(column * 4 + row);
    }
  }
  return out;
}

}  // namespace mediapipe

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_FORMATS_MATRIX_DATA_TRANSFORM_H_
