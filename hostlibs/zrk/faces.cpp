/*
 * Finds faces in a frame of B, G, R planes and writes a box, landmarks and a score for each into
 * fixed slots. The half-size frame goes straight into the detector's input, detect turns the raw
 * outputs into at most kMaxFaces boxes, and landmarks then samples a turned crop about each box
 * from the full-size planes and maps the model's points back to the frame. The constructor checks
 * model shapes up front so that the later steps can index outputs without checks. Calls on one
 * finder share the model input buffers and the stored detections, so they must not overlap.
 */
#include "hostlibs/zrk/faces.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "hostlibs/zrk/backends.h"
#include "hostlibs/zrk/frame_pass.h"
#include "hostlibs/zrk/tflite/graph.h"
#include "hostlibs/zrk/tflite/xnn_executor.h"

namespace zrk::detail {
namespace {

// Planes lie one after another, so pixel `at` of B, G and R is at `at`, kFacePlane + at and 2 *
// kFacePlane + at.
constexpr size_t kFacePlane = size_t{kHeight} * kWidth;

// The detector's square input and the frame letterboxed into it.
constexpr int kDetectorSide = 128;
constexpr int kLetterboxRows = kDetectorSide * kHeight / kWidth;  // 72
constexpr int kLetterboxTop = (kDetectorSide - kLetterboxRows) / 2;  // 28
// Halving the frame must fill the detector's width and the letterbox rows exactly; this is what
// lets the frame pass write into the detector's input with no resampling.
static_assert(kLetterboxRows == kHalfHeight && kDetectorSide == kHalfWidth);
constexpr int kAnchors = 896;
constexpr int kRegressors = 16;
constexpr float kMinScore = 0.5f;
constexpr float kMaxOverlap = 0.3f;

// The landmark model's crop: a square of 1.5 x the box's longer side.
constexpr int kCropSide = 192;
constexpr float kCropScale = 1.5f;

// Layout of one candidate of the layer.
constexpr int kXPlane = 4, kYPlane = kXPlane + kLandmarks, kZPlane = kYPlane + kLandmarks;
constexpr int kScoreIndex = kFaceValues - 1;
// Four box values, then x from 4, y from 482, z from 960, and the score at 1438, so the three
// planes leave no gap before it.
static_assert(kZPlane + kLandmarks == kScoreIndex);

// Anchor centres: a 16 x 16 grid with 2 anchors a cell, then 8 x 8 with 6.
std::vector<std::array<float, 2>> make_anchors() {
  std::vector<std::array<float, 2>> anchors;
  // 16 * 16 * 2 = 512 anchors and then 8 * 8 * 6 = 384 make the 896 of kAnchors. detect pairs
  // anchor a with output row a, so the order of these loops matters as much as the count.
  for (auto [cells, per_cell] : {std::pair{16, 2}, std::pair{8, 6}}) {
    for (int y = 0; y < cells; ++y)
      for (int x = 0; x < cells; ++x)
        for (int a = 0; a < per_cell; ++a) {
          anchors.push_back({(static_cast<float>(x) + 0.5f) / static_cast<float>(cells),
                             (static_cast<float>(y) + 0.5f) / static_cast<float>(cells)});
        }
  }
  return anchors;
}

// The ends saturate: at -100 the exponential overflows a float to infinity and the result is 0, at
// 100 it is 1.
float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-std::clamp(v, -100.0f, 100.0f))); }

// Boxes are given by centre and size. Two 0.2 x 0.2 boxes set 0.1 apart in x share 0.02 of a union
// of 0.06, which is 1/3 and just over kMaxOverlap. Disjoint boxes have negative extents, clipped
// to zero, and an empty union gives 0 instead of a division by zero.
float iou(const Detection& a, const Detection& b) {
  const float x0 = std::max(a.cx - a.w / 2, b.cx - b.w / 2), x1 = std::min(a.cx + a.w / 2, b.cx + b.w / 2);
  const float y0 = std::max(a.cy - a.h / 2, b.cy - b.h / 2), y1 = std::min(a.cy + a.h / 2, b.cy + b.h / 2);
  const float inter = std::max(x1 - x0, 0.0f) * std::max(y1 - y0, 0.0f);
  const float uni = a.w * a.h + b.w * b.h - inter;
  return uni > 0.0f ? inter / uni : 0.0f;
}

// The operator that makes a tensor, and from there back along first inputs
// to the crop operator whose subset of the mesh the output refines.
const tflite::Op* crop_of(const tflite::Graph& graph, int tensor) {
  // The step limit ends the walk even if the graph has a cycle. The result points into graph.ops,
  // so it is valid only as long as the graph is.
  for (int guard = 0; guard < 64 && tensor >= 0; ++guard) {
    const tflite::Op* maker = nullptr;
    for (const tflite::Op& op : graph.ops) {
      if (op.output == tensor) maker = &op;
    }
    // Nothing makes this tensor, so the walk has reached a graph input or a constant without
    // meeting a crop.
    if (!maker) return nullptr;
    if (maker->kind == tflite::OpKind::kTransformLandmarks) {
      // Its matrix comes from the crop operator (possibly rescaled).
      tensor = maker->inputs[1];
      continue;
    }
    if (maker->kind == tflite::OpKind::kLandmarksToTransformMatrix) return maker;
    tensor = maker->inputs[0];
  }
  return nullptr;
}

}  // namespace

std::vector<Detection> suppress_overlaps(std::vector<Detection> detections, float max_iou, size_t limit) {
  // Equal scores keep their input order, which makes the result repeatable when several scores
  // saturate at 1.
  std::stable_sort(detections.begin(), detections.end(),
                   [](const Detection& a, const Detection& b) { return a.score > b.score; });
  std::vector<Detection> kept;
  for (const Detection& d : detections) {
    if (kept.size() >= limit) break;
    bool overlaps = false;
    // Only kept boxes count: one that overlaps nothing but a dropped box survives. An overlap of
    // exactly max_iou is allowed.
    for (const Detection& k : kept) overlaps = overlaps || iou(d, k) > max_iou;
    if (!overlaps) kept.push_back(d);
  }
  return kept;
}

struct FaceFinder::Models {
  std::unique_ptr<tflite::XnnExecutor> detector;
  std::unique_ptr<tflite::XnnExecutor> landmarks;
  std::vector<std::array<float, 2>> anchors = make_anchors();
  size_t regressors = 0, scores = 0;  // detector outputs
  // Landmark outputs: mesh, lips, left eye, right eye, left iris, right iris.
  std::array<size_t, 6> outputs{};
  // Entry n of a list is the mesh point that the n-th x, y pair of the matching output replaces.
  std::vector<int32_t> lips, left_eye, right_eye;  // mesh points the refinements replace
  std::vector<float> crop;                         // 192 x 192 RGB
};

FaceFinder::FaceFinder(const std::string& detector_file, const std::string& landmark_file, size_t threads)
    : models_(std::make_unique<Models>()) {
  // Graph errors are rethrown with the file's name; exceptions of other types pass through as they
  // are.
  auto load = [&](const std::string& file) {
    try {
      return tflite::load_graph(read_model_file(file));
    } catch (const tflite::ModelError& e) {
      throw std::runtime_error("zrk: cannot load face model " + file + ": " + e.what());
    }
  };
  auto damaged = [](const std::string& file, const std::string& what) {
    return std::runtime_error("zrk: cannot load face model " + file + ": " + what);
  };
  // Returns the position among the graph's outputs, or outputs.size() if none has both the name
  // and the element count.
  auto output_named = [](const tflite::Graph& g, const std::string& name, size_t elements) -> size_t {
    for (size_t k = 0; k < g.outputs.size(); ++k) {
      const tflite::Tensor& t = g.tensors[g.outputs[k]];
      if (t.name == name && t.elements() == elements) return k;
    }
    return g.outputs.size();
  };
  try {
    const tflite::Graph det = load(detector_file);
    const auto& in = det.tensors[det.input].shape;
    if (in != std::vector<int32_t>{1, kDetectorSide, kDetectorSide, 3} || det.outputs.size() != 2) {
      throw damaged(detector_file, "not a face detector: input must be [1,128,128,3], with two outputs");
    }
    // The outputs are told apart by shape, so the model may list them in either order.
    for (size_t k = 0; k < 2; ++k) {
      const auto& s = det.tensors[det.outputs[k]].shape;
      if (s == std::vector<int32_t>{1, kAnchors, kRegressors}) models_->regressors = k;
      if (s == std::vector<int32_t>{1, kAnchors, 1}) models_->scores = k;
    }
    if (models_->regressors == models_->scores) {
      throw damaged(detector_file, "not a face detector: outputs must be [1,896,16] and [1,896,1]");
    }
    models_->detector = std::make_unique<tflite::XnnExecutor>(det, threads);

    const tflite::Graph lm = load(landmark_file);
    if (lm.tensors[lm.input].shape != std::vector<int32_t>{1, kCropSide, kCropSide, 3}) {
      throw damaged(landmark_file, "not a face-landmark model: input must be [1,192,192,3]");
    }
    // In the order of Models::outputs. The mesh has x, y, z per point and the others x, y only:
    // 160 values are 80 lip points, 142 are 71 eye points, 10 are 5 iris points.
    const std::array<std::pair<const char*, size_t>, 6> wanted = {
        {{"output_mesh_identity", 3 * kMeshPoints}, {"output_lips", 160}, {"output_left_eye", 142},
         {"output_right_eye", 142}, {"output_left_iris", 10}, {"output_right_iris", 10}}};
    for (size_t k = 0; k < wanted.size(); ++k) {
      models_->outputs[k] = output_named(lm, wanted[k].first, wanted[k].second);
      if (models_->outputs[k] == lm.outputs.size()) {
        throw damaged(landmark_file, std::string("not a face-landmark model: no output ") + wanted[k].first);
      }
    }
    std::array<std::vector<int32_t>*, 3> subsets = {&models_->lips, &models_->left_eye, &models_->right_eye};
    // Output 0 is the mesh, so the three refinements are outputs 1 to 3. Which points they refine
    // is read from the graph itself, not from a table here.
    for (size_t k = 0; k < 3; ++k) {
      const tflite::Op* crop = crop_of(lm, lm.outputs[models_->outputs[k + 1]]);
      const size_t points = wanted[k + 1].second / 2;
      if (!crop || crop->subset.size() != points) {
        throw damaged(landmark_file, std::string("not a face-landmark model: output ") + wanted[k + 1].first +
                                         " does not come from a crop of " + std::to_string(points) + " points");
      }
      for (int32_t i : crop->subset) {
        if (i >= kMeshPoints) throw damaged(landmark_file, "a crop names a point past the mesh");
      }
      *subsets[k] = crop->subset;
    }
    // landmarks averages the depth of the first 16 points of each eye list.
    if (models_->left_eye.size() < 16 || models_->right_eye.size() < 16) {
      throw damaged(landmark_file, "an eye crop has fewer than 16 points");
    }
    models_->landmarks = std::make_unique<tflite::XnnExecutor>(lm, threads);
  } catch (const tflite::ModelError& e) {
    // Reached when an executor cannot be built. The errors made by `load` and `damaged` are plain
    // runtime_errors and pass this handler by.
    throw std::runtime_error(std::string("zrk: cannot run a face model: ") + e.what());
  }
  models_->crop.resize(size_t{kCropSide} * kCropSide * 3);
  // The frame halved into rows 28..99 of the 128 x 128 input; the bands
  // above and below are black, and nothing else writes them.
  float* in = models_->detector->input();
  std::fill(in, in + models_->detector->input_size(), -1.0f);
}

// Defined here because unique_ptr needs the complete Models to delete it, and the header only
// declares that type.
FaceFinder::~FaceFinder() = default;

// Skips the 28 black rows, 28 * 128 * 3 = 10752 floats. The pointer is into the detector's own
// input, so what is written there needs no copy.
float* FaceFinder::detector_rows() {
  return models_->detector->input() + static_cast<size_t>(kLetterboxTop) * kDetectorSide * 3;
}

void FaceFinder::detect() {
  models_->detector->run();
  const float* reg = models_->detector->output(models_->regressors);
  const float* cls = models_->detector->output(models_->scores);
  std::vector<Detection> found;
  constexpr float kSide = static_cast<float>(kDetectorSide);
  // From the letterboxed square to fractions of the frame.
  auto fy = [](float v) { return (v * kSide - static_cast<float>(kLetterboxTop)) / static_cast<float>(kLetterboxRows); };
  // The shortcut on the raw score below holds only for this threshold: with a lower one it would
  // drop faces that should count.
  static_assert(kMinScore == 0.5f);
  for (int a = 0; a < kAnchors; ++a) {
    // The sigmoid is at most 0.5 unless its argument is above zero: most
    // anchors are passed over without it.
    if (!(cls[a] > 0.0f)) continue;
    const float score = sigmoid(cls[a]);
    // Still needed after the test above: a tiny positive argument can round to exactly 0.5.
    if (!(score > kMinScore)) continue;
    const float* r = reg + static_cast<size_t>(a) * kRegressors;
    const auto& anchor = models_->anchors[a];
    Detection d;
    d.score = score;
    // Outputs are offsets from the anchor in detector pixels, so 12.8 moves the centre by 0.1. The
    // frame spans the full width of the square, so x needs no letterbox correction.
    d.cx = anchor[0] + r[0] / kSide;
    // Takes the black bands out: 0.5 of the square is row 64, less 28 is 36, over 72 is 0.5 of the
    // frame, while row 28 becomes 0.
    d.cy = fy(anchor[1] + r[1] / kSide);
    d.w = r[2] / kSide;
    // A height has no offset to remove, only the scale: 36 detector pixels are 36 / 72 = 0.5 of
    // the frame.
    d.h = r[3] / kSide * kSide / static_cast<float>(kLetterboxRows);
    for (int k = 0; k < 6; ++k) {
      d.keypoints[2 * k] = anchor[0] + r[4 + 2 * k] / kSide;
      d.keypoints[2 * k + 1] = fy(anchor[1] + r[5 + 2 * k] / kSide);
    }
    // A box with NaN in it would get an overlap of 0 from iou and so slip past suppression, then
    // spoil the crop.
    const bool finite = std::isfinite(d.cx) && std::isfinite(d.cy) && std::isfinite(d.w) && std::isfinite(d.h) &&
                        std::all_of(d.keypoints.begin(), d.keypoints.end(), [](float v) { return std::isfinite(v); });
    if (finite && d.w > 0.0f && d.h > 0.0f) found.push_back(d);
  }
  detections_ = suppress_overlaps(std::move(found), kMaxOverlap, kMaxFaces);
}

void FaceFinder::landmarks(const float* planes, const Detection& face, float* out) {
  // The crop in frame pixels: centre, side, and axes turned so that the eyes
  // (key points 0 and 1) lie level in it.
  const float cx = face.cx * kWidth, cy = face.cy * kHeight;
  // Measured in pixels, since fractions of width and height differ in scale. In a 256 x 144 frame
  // a box 0.25 wide and 0.5 high is 64 x 72, so the side is 108 and one crop pixel steps 0.5625
  // frame pixels.
  const float side = kCropScale * std::max(face.w * kWidth, face.h * kHeight);
  const float ex = (face.keypoints[2] - face.keypoints[0]) * kWidth;
  const float ey = (face.keypoints[3] - face.keypoints[1]) * kHeight;
  const float angle = ex != 0.0f || ey != 0.0f ? std::atan2(ey, ex) : 0.0f;
  const float step = side / kCropSide;
  const float ux = std::cos(angle) * step, uy = std::sin(angle) * step;  // one crop pixel along x
  const float vx = -uy, vy = ux;                                          // and along y
  auto to_frame = [&](float u, float v, float& x, float& y) {
    // The crop's middle, (96, 96), lands on the box centre. The same mapping places the crop's
    // samples and brings the model's points back, so the two must change together.
    const float du = u - kCropSide / 2.0f, dv = v - kCropSide / 2.0f;
    x = cx + du * ux + dv * vx;
    y = cy + du * uy + dv * vy;
  };
  // Four crop pixels of a row at a time; each lane computes what to_frame
  // and the bilinear taps give for its pixel, in the same order of
  // operations (taps off the frame add nothing, as zero).
  using Ints4 = int32_t __attribute__((vector_size(16)));
  static_assert(kCropSide % 4 == 0);
  const Floats4 lanes = {0.0f, 1.0f, 2.0f, 3.0f}, zero = {};
  float* crop = models_->landmarks->input();
  for (int i = 0; i < kCropSide; ++i) {
    const float dv = static_cast<float>(i) + 0.5f - kCropSide / 2.0f;
    for (int j = 0; j < kCropSide; j += 4) {
      const Floats4 du = static_cast<float>(j) + lanes + 0.5f - kCropSide / 2.0f;
      // The half added to j and i takes the crop pixel's centre; the half taken off here turns a
      // frame position into an index, so that 3.0 is the centre of pixel 3.
      const Floats4 x = cx + du * ux + dv * vx - 0.5f;
      const Floats4 y = cy + du * uy + dv * vy - 0.5f;
      constexpr float kRight = kWidth, kBottom = kHeight;
      // Within one pixel of the frame at least one tap can still fall on it, so the edge fades to
      // black instead of being cut.
      const auto inside = (x > -1.0f) & (x < kRight) & (y > -1.0f) & (y < kBottom);
      // floor, exact on (-1, kWidth); lanes outside the frame use 0.
      const Floats4 xs = inside ? x : zero, ys = inside ? y : zero;
      Floats4 x0 = __builtin_convertvector(__builtin_convertvector(xs, Ints4), Floats4);
      Floats4 y0 = __builtin_convertvector(__builtin_convertvector(ys, Ints4), Floats4);
      // Conversion truncates toward zero, which is one too high for negative fractions: -0.25
      // gives 0, corrected to -1, with fx = 0.75.
      x0 = x0 > xs ? x0 - 1.0f : x0;
      y0 = y0 > ys ? y0 - 1.0f : y0;
      const Floats4 fx = xs - x0, fy = ys - y0;
      // Bit 0 of the index means the right column and bit 1 the lower row, as in the tap positions
      // below; the four weights add up to 1.
      const Floats4 w[4] = {(1 - fx) * (1 - fy), fx * (1 - fy), (1 - fx) * fy, fx * fy};
      const Ints4 ix = __builtin_convertvector(x0, Ints4), iy = __builtin_convertvector(y0, Ints4);
      Floats4 r = zero, g = zero, b = zero;
      for (int k = 0; k < 4; ++k) {
        Floats4 tr = zero, tg = zero, tb = zero;
        for (int l = 0; l < 4; ++l) {
          const int tx = ix[l] + (k & 1), ty = iy[l] + (k >> 1);
          if (!inside[l] || tx < 0 || tx >= kWidth || ty < 0 || ty >= kHeight) continue;
          const size_t at = static_cast<size_t>(ty) * kWidth + tx;
          tr[l] = planes[2 * kFacePlane + at];
          tg[l] = planes[kFacePlane + at];
          tb[l] = planes[at];
        }
        // The landmark model is fed 0..1, unlike the detector's -1..1.
        r += w[k] * to_byte_range(tr) / 255.0f;
        g += w[k] * to_byte_range(tg) / 255.0f;
        b += w[k] * to_byte_range(tb) / 255.0f;
      }
      store_rgb4(crop + (static_cast<size_t>(i) * kCropSide + j) * 3, inside ? r : zero, inside ? g : zero,
                 inside ? b : zero);
    }
  }
  models_->landmarks->run();

  // The 478 points in crop pixels: the mesh, lips and eyes written over the
  // mesh points they refine, then the two irises.
  std::array<std::array<float, 3>, kLandmarks> p{};
  const float* mesh = models_->landmarks->output(models_->outputs[0]);
  for (int i = 0; i < kMeshPoints; ++i) p[i] = {mesh[3 * i], mesh[3 * i + 1], mesh[3 * i + 2]};
  const std::array<const std::vector<int32_t>*, 3> subsets = {&models_->lips, &models_->left_eye, &models_->right_eye};
  // Only x and y are replaced; z stays the mesh's. Where lists share a point, the later one wins.
  for (size_t k = 0; k < 3; ++k) {
    const float* refined = models_->landmarks->output(models_->outputs[k + 1]);
    const std::vector<int32_t>& idx = *subsets[k];
    for (size_t n = 0; n < idx.size(); ++n) {
      p[idx[n]][0] = refined[2 * n];
      p[idx[n]][1] = refined[2 * n + 1];
    }
  }
  // The iris outputs carry no depth, so each iris takes the mean z of its eye's points. This must
  // follow the mesh copy. The irises fill points 468 to 472 and 473 to 477.
  for (int eye = 0; eye < 2; ++eye) {
    const std::vector<int32_t>& idx = eye == 0 ? models_->left_eye : models_->right_eye;
    float z = 0.0f;
    for (int n = 0; n < 16; ++n) z += p[idx[n]][2];
    z /= 16.0f;
    const float* iris = models_->landmarks->output(models_->outputs[4 + eye]);
    for (int n = 0; n < 5; ++n) p[kMeshPoints + 5 * eye + n] = {iris[2 * n], iris[2 * n + 1], z};
  }

  out[0] = face.cx;
  out[1] = face.cy;
  out[2] = face.w;
  out[3] = face.h;
  for (int i = 0; i < kLandmarks; ++i) {
    float x = 0, y = 0;
    to_frame(p[i][0], p[i][1], x, y);
    out[kXPlane + i] = x / kWidth;
    out[kYPlane + i] = y / kHeight;
    // Depth is scaled like a length in the crop but not turned: at a step of 0.5625, -20 becomes
    // -11.25 pixels, about -0.044 of a 256-pixel width.
    out[kZPlane + i] = p[i][2] * step / kWidth;
  }
  out[kScoreIndex] = face.score;
}

void FaceFinder::find(const float* planes, float* out) {
  // With the other two targets null, the pass writes only the half-size rows.
  run_frame_pass(planes, {nullptr, nullptr, detector_rows()});
  find_in_written_rows(planes, out);
}

// The written rows must come from the same frame as `planes`: boxes are found in the rows, but the
// crops are sampled from the planes.
void FaceFinder::find_in_written_rows(const float* planes, float* out) {
  // Clears what an earlier frame left, since only slots with a detection are written below.
  std::fill(out, out + size_t{kMaxFaces} * kFaceValues, 0.0f);
  detect();
  for (size_t n = 0; n < detections_.size(); ++n) landmarks(planes, detections_[n], out + n * kFaceValues);
}

}  // namespace zrk::detail
