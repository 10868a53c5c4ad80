// Test seam of vidmill: a process-wide recorder of the calls every vidmill
// object receives, and a switch that makes one method's Init and Process
// fail with a chosen code. Both are off until a test turns them on; all
// functions are thread-safe.
#ifndef HOSTLIBS_VIDMILL_TESTING_RECORDER_H_
#define HOSTLIBS_VIDMILL_TESTING_RECORDER_H_

#include <cstdint>
#include <vector>

namespace vidmill::testing {

struct PictureShape {
  int32_t format = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const PictureShape&) const = default;
};

struct Call {
  enum class Op { kInit, kUninit, kProcess, kSetParam };
  Op op = Op::kInit;
  int method = 0;
  int result = 0;
  // Init: whether a parameter was given; for VP_METHOD_GAUSSBLUR its float.
  bool has_param = false;
  float float_param = 0.0f;
  // SetParam: the id.
  int32_t param_id = 0;
  // Process: the pictures.
  PictureShape source;
  PictureShape destination;
};

// Starts recording (clearing what was recorded before) or stops it.
void set_recording(bool on);
// The calls recorded so far, oldest first; clears them.
std::vector<Call> take_calls();
// From now on Init and Process of `method` return `code` (0 lets them run again).
void fail_method(int method, int code);
// Records nothing more, forgets the calls and lets every method run.
void reset();

// Recording and failures for the lifetime of a test.
class ScopedVidmillTesting {
 public:
  ScopedVidmillTesting() { set_recording(true); }
  ~ScopedVidmillTesting() { reset(); }
  ScopedVidmillTesting(const ScopedVidmillTesting&) = delete;
  ScopedVidmillTesting& operator=(const ScopedVidmillTesting&) = delete;
};

}  // namespace vidmill::testing

#endif  // HOSTLIBS_VIDMILL_TESTING_RECORDER_H_
