// Testing interface of the zrk engine layer, for the tests of the code that
// drives MLEngine (the inference calculator).
//
// - ScopedDevices: while alive, getSupportedDevices answers the given device
//   names for every engine and create accepts each of them; every device
//   runs on the CPU back end. Lets a test switch a node between "GPU" and
//   "CPU" networks on a machine that only has the CPU.
// - CallRecorder: while alive, records every MLEngine call of the process
//   as a line of text, for example
//     "create(OpenVINO, node-OpenVINO-CPU, CPU, reference)"
//     "switchEngine(OpenVINO, node-OpenVINO-GPU) -> true"
//     "getSupportedDevices(OpenVINO)", "getInputLayerNames()",
//     "getLayerDims(input)", "getLayerData(segmentation)",
//     "setLayerData(gesture, [1,9])", "infer()".
//   A create that throws is recorded too, followed by " -> error".
//
// The reference model id "reference" (see ml_engine.h) needs no model file.
// Both classes are process-wide; keep at most one of each alive. Thread-safe.
#ifndef HOSTLIBS_ZRK_TESTING_ENGINE_TESTING_H_
#define HOSTLIBS_ZRK_TESTING_ENGINE_TESTING_H_

#include <string>
#include <vector>

namespace zrk::testing {

class ScopedDevices {
 public:
  explicit ScopedDevices(std::vector<std::string> devices);
  ~ScopedDevices();
  ScopedDevices(const ScopedDevices&) = delete;
  ScopedDevices& operator=(const ScopedDevices&) = delete;
};

class CallRecorder {
 public:
  CallRecorder();
  ~CallRecorder();
  CallRecorder(const CallRecorder&) = delete;
  CallRecorder& operator=(const CallRecorder&) = delete;

  std::vector<std::string> calls() const;
  void clear();
};

}  // namespace zrk::testing

#endif  // HOSTLIBS_ZRK_TESTING_ENGINE_TESTING_H_
