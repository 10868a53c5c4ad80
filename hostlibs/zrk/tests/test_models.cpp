/*
 * Assembles small TFLite model files from a list of tensors and a list of operators, and locates
 * and reads model files on disk. Calls that add a tensor return its index, and later operator
 * calls and finish() use these indices to say what they read and write. Operators are written in
 * the order they were added. Shapes, indices and sizes are stored unchecked, so a test can
 * describe a broken model just as well as a good one. finish() changes neither list and serialises
 * both into a new buffer per call.
 */
#include "hostlibs/zrk/tests/test_models.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "hostlibs/zrk/model_folder.h"

namespace zrk::testing {
namespace {

template <typename T>
std::vector<uint8_t> as_bytes(const std::vector<T>& values) {
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

}  // namespace

int TinyModel::add(TensorSpec t) {
  // The name uses the index the tensor is about to get: the third tensor added without a name
  // becomes t2.
  if (t.name.empty()) t.name = "t" + std::to_string(tensors_.size());
  tensors_.push_back(std::move(t));
  return static_cast<int>(tensors_.size() - 1);
}

int TinyModel::variable(std::vector<int32_t> shape, std::string name) {
  return add({std::move(shape), fb::TensorType::FLOAT32, {}, std::move(name)});
}

// The number of values is not compared with the shape. An empty list leaves no bytes, and finish()
// then writes the tensor as a variable.
int TinyModel::constant(std::vector<int32_t> shape, const std::vector<float>& values) {
  return add({std::move(shape), fb::TensorType::FLOAT32, as_bytes(values), ""});
}

int TinyModel::constant_fp16(std::vector<int32_t> shape, const std::vector<uint16_t>& halves) {
  return add({std::move(shape), fb::TensorType::FLOAT16, as_bytes(halves), ""});
}

int TinyModel::constant_int(std::vector<int32_t> shape, const std::vector<int32_t>& values) {
  return add({std::move(shape), fb::TensorType::INT32, as_bytes(values), ""});
}

void TinyModel::op(fb::BuiltinOperator code, std::vector<int32_t> inputs, std::vector<int32_t> outputs,
                   Options options) {
  ops_.push_back({code, "", std::move(inputs), std::move(outputs), std::move(options), {}});
}

void TinyModel::custom_op(const std::string& custom_code, std::vector<int32_t> inputs, std::vector<int32_t> outputs,
                          std::vector<uint8_t> custom_options) {
  ops_.push_back({fb::BuiltinOperator::CUSTOM, custom_code, std::move(inputs), std::move(outputs), nullptr,
                  std::move(custom_options)});
}

std::vector<uint8_t> TinyModel::finish(int input, int output) const { return finish(input, std::vector<int>{output}); }

std::vector<uint8_t> TinyModel::finish(int input, const std::vector<int>& model_outputs) const {
  flatbuffers::FlatBufferBuilder fbb;
  // Buffer 0 is the format's empty buffer; each constant gets its own.
  std::vector<flatbuffers::Offset<fb::Buffer>> buffers{fb::CreateBuffer(fbb)};
  std::vector<flatbuffers::Offset<fb::Tensor>> tensors;
  for (const TensorSpec& t : tensors_) {
    // A tensor without bytes keeps buffer 0. The first constant gets index 1, because the list
    // already holds the empty buffer.
    uint32_t buffer = 0;
    if (!t.bytes.empty()) {
      buffer = static_cast<uint32_t>(buffers.size());
      buffers.push_back(fb::CreateBufferDirect(fbb, &t.bytes));
    }
    tensors.push_back(fb::CreateTensorDirect(fbb, &t.shape, t.type, buffer, t.name.c_str()));
  }
  std::vector<flatbuffers::Offset<fb::OperatorCode>> codes;
  std::vector<flatbuffers::Offset<fb::Operator>> ops;
  for (const OpSpec& o : ops_) {
    // Each operator gets a code entry of its own, even when a code repeats, so entry and operator
    // share one index.
    const auto index = static_cast<uint32_t>(codes.size());
    const int32_t code = static_cast<int32_t>(o.code);
    // This older field is a signed byte, so codes from 127 up are stored as 127; the last argument
    // carries the full code.
    codes.push_back(fb::CreateOperatorCodeDirect(fbb, static_cast<int8_t>(code < 127 ? code : 127),
                                                 o.custom_code.empty() ? nullptr : o.custom_code.c_str(), 1, o.code));
    std::pair<fb::BuiltinOptions, flatbuffers::Offset<void>> options{fb::BuiltinOptions::NONE, 0};
    if (o.options) options = o.options(fbb);
    ops.push_back(fb::CreateOperatorDirect(fbb, index, &o.inputs, &o.outputs, options.first, options.second,
                                           o.custom_options.empty() ? nullptr : &o.custom_options));
  }
  const std::vector<int32_t> inputs{input}, outputs(model_outputs.begin(), model_outputs.end());
  std::vector<flatbuffers::Offset<fb::SubGraph>> subgraphs{
      fb::CreateSubGraphDirect(fbb, &tensors, &inputs, &outputs, &ops, "main")};
  fb::FinishModelBuffer(fbb, fb::CreateModelDirect(fbb, 3, &codes, &subgraphs, "test", &buffers));
  // The bytes are copied out because the builder frees its memory on return.
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

std::string installed_model(const std::string& model_id) {
  const std::string path = modelFilePath(model_id);
  return std::filesystem::is_regular_file(path) ? path : "";
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace zrk::testing
