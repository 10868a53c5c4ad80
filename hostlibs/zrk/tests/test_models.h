// Small model files built in memory for the tests, and the model folders the
// build installs.
#ifndef HOSTLIBS_ZRK_TESTS_TEST_MODELS_H_
#define HOSTLIBS_ZRK_TESTS_TEST_MODELS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "hostlibs/zrk/tflite/model_schema_generated.h"

namespace zrk::testing {

namespace fb = ::zrk::tflite::fb;

// Builds a one-subgraph model file: tensors (variables, float32/float16/int32
// constants) and operators in order, one model input and one model output.
class TinyModel {
 public:
  using Options = std::function<std::pair<fb::BuiltinOptions, flatbuffers::Offset<void>>(flatbuffers::FlatBufferBuilder&)>;

  int variable(std::vector<int32_t> shape, std::string name = "");
  int constant(std::vector<int32_t> shape, const std::vector<float>& values);
  int constant_fp16(std::vector<int32_t> shape, const std::vector<uint16_t>& halves);
  int constant_int(std::vector<int32_t> shape, const std::vector<int32_t>& values);

  void op(fb::BuiltinOperator code, std::vector<int32_t> inputs, std::vector<int32_t> outputs,
          Options options = nullptr);
  void custom_op(const std::string& custom_code, std::vector<int32_t> inputs, std::vector<int32_t> outputs,
                 std::vector<uint8_t> custom_options);

  std::vector<uint8_t> finish(int input, int output) const;
  std::vector<uint8_t> finish(int input, const std::vector<int>& outputs) const;

 private:
  struct TensorSpec {
    std::vector<int32_t> shape;
    fb::TensorType type;
    std::vector<uint8_t> bytes;  // empty for a variable
    std::string name;
  };
  struct OpSpec {
    fb::BuiltinOperator code;
    std::string custom_code;
    std::vector<int32_t> inputs, outputs;
    Options options;
    std::vector<uint8_t> custom_options;
  };
  int add(TensorSpec t);

  std::vector<TensorSpec> tensors_;
  std::vector<OpSpec> ops_;
};

// Models as the build installs them; empty when the build found none.
std::string installed_model(const std::string& model_id);

// Reads a whole file.
std::vector<uint8_t> read_file(const std::string& path);

}  // namespace zrk::testing

#endif  // HOSTLIBS_ZRK_TESTS_TEST_MODELS_H_
