// The face finder behind the "faces_and_landmarks" layer: a face detector on
// the whole frame, then a landmark model on a turned square about each face.
//
// Output: kMaxFaces candidates of kFaceValues each (box centre x, y, width,
// height; x of the 478 landmarks, their y, their z; score), best first, x and
// y as fractions of the frame, z in x's units; slots without a face are zero.
#ifndef HOSTLIBS_ZRK_FACES_H_
#define HOSTLIBS_ZRK_FACES_H_

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "hostlibs/zrk/network.h"

namespace zrk::detail {

inline constexpr int kMaxFaces = 5;
inline constexpr int kLandmarks = 478;
inline constexpr int kMeshPoints = 468;
inline constexpr const char* kFaceDetectorFile = "models/velmora/faces/face_detection_short_range.tflite";
inline constexpr const char* kFaceLandmarkFile = "models/velmora/faces/face_landmark_with_attention.tflite";

// A face the detector found, in fractions of the frame.
struct Detection {
  float cx = 0, cy = 0, w = 0, h = 0;
  std::array<float, 12> keypoints{};  // six points x, y; 0 and 1 are the eyes
  float score = 0;
};

// Greedy suppression: best first, dropping any detection whose box overlaps
// a kept one by more than `max_iou` (intersection over union); at most `limit`.
std::vector<Detection> suppress_overlaps(std::vector<Detection> detections, float max_iou, size_t limit);

class FaceFinder {
 public:
  // Throws std::runtime_error naming the file that is missing or damaged.
  FaceFinder(const std::string& detector_file, const std::string& landmark_file, size_t threads);
  ~FaceFinder();
  FaceFinder(const FaceFinder&) = delete;
  FaceFinder& operator=(const FaceFinder&) = delete;

  // `planes`: B, G, R planes of kHeight x kWidth, 0..255. Writes
  // kMaxFaces * kFaceValues values to `out`.
  void find(const float* planes, float* out);

  // The detector's input rows that hold the frame: kHeight / 2 rows of
  // kWidth / 2 pixels, R, G, B in -1..1, each the mean of a 2 x 2 block of
  // the frame (the frame pass's half_rgb, frame_pass.h). The bands above
  // and below stay black.
  float* detector_rows();

  // find for planes whose detector rows the caller has written already.
  void find_in_written_rows(const float* planes, float* out);

  // The faces of the last find, in fractions of the frame.
  const std::vector<Detection>& detections() const { return detections_; }

 private:
  struct Models;
  void detect();
  void landmarks(const float* planes, const Detection& face, float* out);

  std::unique_ptr<Models> models_;
  std::vector<Detection> detections_;
};

}  // namespace zrk::detail

#endif  // HOSTLIBS_ZRK_FACES_H_
