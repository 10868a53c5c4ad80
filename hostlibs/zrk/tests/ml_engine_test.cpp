// The engine's operations as the inference calculator uses them, on the
// reference network (and on the installed models where it matters).
#include "hostlibs/zrk/ml_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <cstring>
#include <random>


#include "hostlibs/zrk/model_folder.h"
#include "hostlibs/zrk/testing/engine_testing.h"
#include "hostlibs/zrk/tests/test_models.h"
#include "testkit/temp_dir/temp_dir.h"

namespace zrk::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The input layer is four such planes in a row, and plane k starts at k * kPlane.
constexpr size_t kH = 144, kW = 256, kPlane = kH * kW;

float* floats(MLEngine& e, const std::string& layer) { return static_cast<float*>(e.getLayerData(layer)); }

// Fills the input layer: planes B, G, R and the previous mask, each constant.
void fill_input(MLEngine& e, float b, float g, float r, float mask) {
  float* in = floats(e, "input");
  std::fill(in, in + kPlane, b);
  std::fill(in + kPlane, in + 2 * kPlane, g);
  std::fill(in + 2 * kPlane, in + 3 * kPlane, r);
  std::fill(in + 3 * kPlane, in + 4 * kPlane, mask);
}

// A resources folder of the test's own, restored afterwards.
class ResourcesFolder {
 public:
  // The path of the build's models has to be taken before setResourcesFolder points the lookup at
  // the test's own directory. Two steps up from the model file is the folder that holds the
  // models, with the face models beside them.
  ResourcesFolder() {
    faces_ = std::filesystem::path(modelFilePath("low")).parent_path().parent_path() / "faces";
    setResourcesFolder(dir_.path().string());
  }
  // The destructor body runs before the members are destroyed, so the engine's folder setting is
  // changed back while dir_ still exists.
  ~ResourcesFolder() { setResourcesFolder(""); }
  // The face models come from the build's resources folder: every
  // segmentation network needs them.
  void write_model(const std::string& id, const std::vector<uint8_t>& bytes) const {
    std::filesystem::create_directories(dir_.path() / "models" / "velmora" / "faces");
    // A test may write several models into one folder; without skip_existing the second copy would
    // throw on the face files already there.
    std::filesystem::copy(faces_, dir_.path() / "models" / "velmora" / "faces",
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::skip_existing);
    const auto dir = dir_.path() / "models" / "velmora" / id;
    std::filesystem::create_directories(dir);
    // Opening the stream empties an older file of the same id, so one test can write the same
    // model again and again. The stream is a temporary: it is flushed and closed at the end of
    // this statement, before create reads the file.
    std::ofstream(dir / "model.tflite", std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

 private:
  const testkit::TempDir dir_{"zrk"};
  std::filesystem::path faces_;  // the build's face models
};

TEST(MLEngineTest, DefaultEngineListsCpuAndHasNoNetwork) {
  MLEngine e;
  for (const char* engine : {"OpenVINO", "Tensorflow-Lite", "CoreML", "ONNXRuntime", "Other"}) {
    EXPECT_THAT(e.getSupportedDevices(engine), ElementsAre("CPU")) << engine;
  }
  // Without a network the calls that need one throw logic_error, while switchEngine reports an
  // unknown network by returning false.
  EXPECT_THROW(e.getInputLayerNames(), std::logic_error);
  EXPECT_THROW(e.getLayerData("input"), std::logic_error);
  EXPECT_THROW(e.infer(), std::logic_error);
  EXPECT_FALSE(e.switchEngine("OpenVINO", "none"));
}

// Layer names and dimensions, the same for every back end.
struct LayerCase {
  const char* layer;
  std::vector<uint64_t> dims;
};

const std::vector<LayerCase> kLayers = {
    {"input", {1, 4, 144, 256}},         {"segmentation", {1, 1, 144, 256}},
    {"segmentation_upsampled", {1, 1, 144, 256}}, {"gesture", {1, 9}},
    {"faces_and_landmarks", {1, 1, 1, 5, 1439}},  {"motion", {1, 1}},
};

// Checks what each created network must offer whichever model is behind it, so the reference
// network and the installed models share it. An unknown layer name has to throw invalid_argument
// and not give an empty result or a null pointer.
void expect_layers(MLEngine& e) {
  EXPECT_THAT(e.getInputLayerNames(), ElementsAre("input"));
  for (const LayerCase& c : kLayers) {
    EXPECT_EQ(e.getLayerDims(c.layer), c.dims) << c.layer;
    EXPECT_NE(e.getLayerData(c.layer), nullptr) << c.layer;
  }
  EXPECT_THROW(e.getLayerDims("nope"), std::invalid_argument);
  EXPECT_THROW(e.getLayerData("nope"), std::invalid_argument);
}

TEST(MLEngineTest, ReferenceNetworkHasTheLayersAndStartsZeroed) {
  MLEngine e;
  e.create("OpenVINO", "node-OpenVINO-CPU", "CPU", "reference");
  expect_layers(e);
  const float* in = floats(e, "input");
  EXPECT_TRUE(std::all_of(in, in + 4 * kPlane, [](float v) { return v == 0.0f; }));
}

TEST(MLEngineTest, ReferenceMaskIsTheMeanOfThePlanesInPlanarLayout) {
  MLEngine e;
  e.create("Tensorflow-Lite", "n", "CPU", "reference");
  float* in = floats(e, "input");
  fill_input(e, 0, 0, 0, 0);
  // Element (plane k, row y, column x) is at k*H*W + y*W + x.
  const size_t y = 10, x = 20, at = y * kW + x;
  in[0 * kPlane + at] = 40;   // B
  in[1 * kPlane + at] = 80;   // G
  in[2 * kPlane + at] = 120;  // R
  in[3 * kPlane + at] = 255;  // previous mask
  e.infer();
  const float* mask = floats(e, "segmentation");
  // The mean is 495 / 4 = 123.75. Four different values make sure that each plane counts once; a
  // plane read twice or left out would change the result.
  EXPECT_FLOAT_EQ(mask[at], (40 + 80 + 120 + 255) / 4.0f);
  // The neighbour stays zero, which a wrong row or column stride or an interleaved reading of the
  // input would upset.
  EXPECT_FLOAT_EQ(mask[at + 1], 0.0f);
  EXPECT_TRUE(std::equal(mask, mask + kPlane, floats(e, "segmentation_upsampled")));
}

TEST(MLEngineTest, InputLayerKeepsWhatWasWrittenUntilWrittenAgain) {
  MLEngine e;
  e.create("OpenVINO", "n", "CPU", "reference");
  fill_input(e, 10, 20, 30, 200);
  e.infer();
  e.infer();
  const float* in = floats(e, "input");
  // The first blue value and the last mask value are looked at after two runs, so infer must leave
  // both ends of the input layer alone.
  EXPECT_EQ(in[0], 10);
  EXPECT_EQ(in[3 * kPlane + kPlane - 1], 200);
  // (10 + 20 + 30 + 200) / 4 = 65.
  EXPECT_FLOAT_EQ(floats(e, "segmentation")[5], 65.0f);
  // Only the colour planes are written again; the mask plane stays.
  std::fill(floats(e, "input"), floats(e, "input") + 3 * kPlane, 0.0f);
  e.infer();
  // With the colours at zero only the old mask counts: 200 / 4 = 50.
  EXPECT_FLOAT_EQ(floats(e, "segmentation")[5], 50.0f);
}

TEST(MLEngineTest, BoundBuffersAreFilledByTheNextInferOnly) {
  MLEngine e;
  e.create("OpenVINO", "n", "CPU", "reference");
  // -7 is no value the layers give here, so it shows whether a buffer was written.
  std::vector<float> gesture(9, -7.0f), faces(5 * 1439, -7.0f);
  // The pointer may be wrapped as void*, as here, or as float*, as in the next call; both have to
  // be accepted.
  e.setLayerData("gesture", std::any(static_cast<void*>(gesture.data())), {1, 9});
  e.setLayerData("faces_and_landmarks", std::any(faces.data()), {1, 1, 1, 5, 1439});
  e.infer();
  // "Nothing detected": the no-gesture class wins and no face candidate has a score.
  EXPECT_THAT(gesture, ElementsAre(0, 1, 0, 0, 0, 0, 0, 0, 0));
  EXPECT_TRUE(std::all_of(faces.begin(), faces.end(), [](float v) { return v == 0.0f; }));
  std::fill(gesture.begin(), gesture.end(), -7.0f);
  e.infer();  // not bound again: the old buffer is left alone
  EXPECT_EQ(gesture[1], -7.0f);
}

TEST(MLEngineTest, SetLayerDataRefusesBadRequests) {
  MLEngine e;
  e.create("OpenVINO", "n", "CPU", "reference");
  std::vector<float> buffer(9);
  void* p = buffer.data();
  EXPECT_THROW(e.setLayerData("nope", std::any(p), {1, 9}), std::invalid_argument);
  EXPECT_THROW(e.setLayerData("input", std::any(p), {1, 9}), std::invalid_argument);
  EXPECT_THROW(e.setLayerData("gesture", std::any(p), {1, 10}), std::invalid_argument);
  // The product of these dimensions overflows 64 bits and wraps round, so the size check must not
  // accept it as a match for the layer's 9 values.
  EXPECT_THROW(e.setLayerData("gesture", std::any(p), {UINT64_MAX, 3}), std::invalid_argument);
  // An any that holds an int is no buffer, and the null pointer in the next line has the right
  // type but nowhere to write.
  EXPECT_THROW(e.setLayerData("gesture", std::any(42), {1, 9}), std::invalid_argument);
  EXPECT_THROW(e.setLayerData("gesture", std::any(static_cast<void*>(nullptr)), {1, 9}), std::invalid_argument);
}

TEST(MLEngineTest, MotionComparesWithThePreviousFrame) {
  MLEngine e;
  e.create("OpenVINO", "n", "CPU", "reference");
  fill_input(e, 100, 100, 100, 0);
  e.infer();
  EXPECT_EQ(floats(e, "motion")[0], 0.0f);  // no previous frame: a change
  e.infer();
  EXPECT_FLOAT_EQ(floats(e, "motion")[0], 1.0f);  // unchanged
  // The lower half of every colour plane goes from 100 to 200:
  // sum(min) / sum(max) = (100 + 100) / (100 + 200).
  float* in = floats(e, "input");
  // Half a plane is 72 rows, so the fill starts at row 72 of each colour plane. The mask plane is
  // left as it is, since motion is taken from the colours alone.
  for (size_t k = 0; k < 3; ++k) std::fill(in + k * kPlane + kPlane / 2, in + (k + 1) * kPlane, 200.0f);
  e.infer();
  EXPECT_NEAR(floats(e, "motion")[0], 2.0f / 3.0f, 1e-5);
  // One value changes by one level: far above the skip threshold of 0.985.
  in[0] += 1.0f;
  e.infer();
  // The colour planes add up to about 16.6 million, so one level moves the ratio by less than one
  // part in ten million.
  EXPECT_GT(floats(e, "motion")[0], 0.9999f);
}

TEST(MLEngineTest, ValuesOutsideTheByteRangeGiveAMaskInRange) {
  for (const char* model : {"reference", "low"}) {
    ASSERT_TRUE(std::string(model) == "reference" || !installed_model(model).empty()) << model << " not installed";
    MLEngine e;
    e.create("OpenVINO", "n", "CPU", model);
    // Each plane gets a different kind of bad value: not a number, below the range, above it, and
    // infinite in the previous mask.
    fill_input(e, NAN, -50.0f, 1e9f, INFINITY);
    e.infer();
    // The second run compares the frame with what the first one kept. A NaN kept there would spoil
    // the motion value; clamped values give exactly 1.
    e.infer();
    const float* mask = floats(e, "segmentation");
    // A NaN fails both comparisons, so this also catches a mask that is not a number.
    EXPECT_TRUE(std::all_of(mask, mask + kPlane, [](float v) { return v >= 0.0f && v <= 255.0f; })) << model;
    EXPECT_FLOAT_EQ(floats(e, "motion")[0], 1.0f) << model;
  }
}

TEST(MLEngineTest, SwitchEngineReturnsToAnEarlierNetwork) {
  MLEngine e;
  e.create("OpenVINO", "node-OpenVINO-GPU", "CPU", "reference");
  fill_input(e, 1, 1, 1, 1);
  e.create("OpenVINO", "node-OpenVINO-CPU", "CPU", "reference");
  EXPECT_EQ(floats(e, "input")[0], 0.0f);  // a new network with its own layers
  // Networks are kept under engine and name together. Switching back brings the first network's
  // own input layer with the ones written before the second was created.
  EXPECT_TRUE(e.switchEngine("OpenVINO", "node-OpenVINO-GPU"));
  EXPECT_EQ(floats(e, "input")[0], 1.0f);
  EXPECT_FALSE(e.switchEngine("OpenVINO", "unknown"));
  EXPECT_FALSE(e.switchEngine("CoreML", "node-OpenVINO-CPU"));  // made on another engine
  // The two refused switches above must not have changed the current network.
  EXPECT_EQ(floats(e, "input")[0], 1.0f);                       // still the current one
}

TEST(MLEngineTest, CreateRefusesBadArgumentsAndLeavesTheEngineAsItWas) {
  // The folder is empty here, so "high" is not found even on a machine where it is installed. The
  // reference network is created all the same, as it needs no file from there.
  ResourcesFolder folder;
  MLEngine e;
  e.create("OpenVINO", "first", "CPU", "reference");
  fill_input(e, 3, 3, 3, 3);
  struct Bad {
    const char *engine, *device, *model, *message;
  };
  for (const Bad& b : std::vector<Bad>{
           {"Caffe", "CPU", "reference", "unknown engine \"Caffe\""},
           {"OpenVINO", "GPU", "reference", "device \"GPU\" is not available"},
           {"OpenVINO", "AUTO", "reference", "device \"AUTO\" is not available"},
           {"OpenVINO", "CPU", "../../etc", "not a plain name"},
           {"OpenVINO", "CPU", "", "not a plain name"},
           {"OpenVINO", "CPU", "high", "model \"high\" not found"},
       }) {
    try {
      // Each row asks for the same name, "second", so the single switchEngine after the loop shows
      // that none of the failed attempts left a network behind.
      e.create(b.engine, "second", b.device, b.model);
      ADD_FAILURE() << "created " << b.model;
    } catch (const std::exception& ex) {
      EXPECT_THAT(ex.what(), HasSubstr(b.message));
    }
  }
  EXPECT_FALSE(e.switchEngine("OpenVINO", "second"));
  // The first network is still current and its input still holds what was written before the
  // failures.
  EXPECT_EQ(floats(e, "input")[0], 3.0f);
}

// Model files that create must refuse with a clear message (and no crash;
// this suite also runs under ASan).
struct FileCase {
  const char* name;
  // A function and not the bytes themselves, so that a model file is read when its test runs and
  // not while the static table is being built.
  std::function<std::vector<uint8_t>()> bytes;
  const char* message;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// FileCase.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

// Gives an empty vector when the model is not installed; callers assert on that first, so a
// missing model is reported as such and not as a failed check.
std::vector<uint8_t> real_model() {
  const std::string path = installed_model("low");
  return path.empty() ? std::vector<uint8_t>{} : read_file(path);
}

const std::vector<FileCase> kBadFiles = {
    {"Empty", [] { return std::vector<uint8_t>{}; }, "file is truncated"},
    {"TruncatedModel",
     [] {
       auto m = real_model();
       m.resize(m.size() / 3);
       return m;
     },
     "truncated or malformed"},
    {"WrongMagic",
     [] {
       // A FlatBuffers file starts with a four-byte root offset followed by its four-byte
       // identifier, so bytes 4 to 7 are replaced and the rest stays a real model. The size test
       // keeps the copy inside the vector.
       auto m = real_model();
       if (m.size() > 8) std::memcpy(m.data() + 4, "PK\3\4", 4);
       return m;
     },
     "file identifier is not TFL3"},
    {"UnknownOperator",
     [] {
       // A well-formed file whose only operator is not supported, so the refusal must come from
       // the operator check and name the operator.
       TinyModel m;
       int in = m.variable({1, 144, 256, 3});
       int out = m.variable({1, 144, 256, 3});
       m.op(fb::BuiltinOperator(25), {in}, {out});  // SOFTMAX
       return m.finish(in, out);
     },
     "unsupported operator SOFTMAX (25)"},
    {"NotASegmentationModel",
     [] {
       // Same shapes as the case above but with an operator that loads, so the file gets as far as
       // the check of what kind of network it is.
       TinyModel m;
       int in = m.variable({1, 144, 256, 3});
       int out = m.variable({1, 144, 256, 3});
       m.op(fb::BuiltinOperator::LOGISTIC, {in}, {out});
       return m.finish(in, out);
     },
     "not a person-segmentation model"},
};

class BadFileTest : public ::testing::TestWithParam<FileCase> {};

TEST_P(BadFileTest, CreateThrowsWithTheReason) {
  ASSERT_FALSE(real_model().empty()) << "the models are not installed: run scripts/install-deps and build";
  const std::vector<uint8_t> bytes = GetParam().bytes();  // before the folder moves
  ResourcesFolder folder;
  folder.write_model("bad", bytes);
  MLEngine e;
  try {
    e.create("OpenVINO", "n", "CPU", "bad");
    FAIL() << "created";
  } catch (const std::runtime_error& ex) {
    EXPECT_THAT(ex.what(), HasSubstr(GetParam().message));
    // The message must also say which file was refused, not only why.
    EXPECT_THAT(ex.what(), HasSubstr("models/velmora/bad/model.tflite"));
  }
  // A failed first create leaves the engine with no network at all, not a half-built one.
  EXPECT_THROW(e.infer(), std::logic_error);
}

INSTANTIATE_TEST_SUITE_P(Files, BadFileTest, ::testing::ValuesIn(kBadFiles),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(MLEngineTest, CorruptedModelBytesNeverCrash) {
  // Single bytes of the real model overwritten at fixed pseudo-random places:
  // each file either loads and runs or is refused with a message.
  const std::vector<uint8_t> model = real_model();
  ASSERT_FALSE(model.empty()) << "the models are not installed: run scripts/install-deps and build";
  ResourcesFolder folder;
  // The fixed seed gives the same places and values on every run, so a failure can be repeated.
  std::mt19937 random(1234);
  int refused = 0;
  for (int i = 0; i < 8; ++i) {
    // Starts again from the intact model, so each file has at most one changed byte and damage
    // does not pile up.
    std::vector<uint8_t> bytes = model;
    // Most of the file is weights; aim half of the changes at the structure
    // near the start and the end, where tables and vectors live.
    const size_t window = 4096;
    // Even rounds hit the first 4096 bytes. Rounds 1 and 5 count back from the last byte: an
    // offset of 0 becomes size - 1. Rounds 3 and 7 replace that with a place anywhere in the file.
    size_t at = random() % window;
    if (i % 2) at = bytes.size() - 1 - at;
    if (i % 4 == 3) at = random() % bytes.size();
    bytes[at] = static_cast<uint8_t>(random());
    folder.write_model("corrupt", bytes);
    MLEngine e;
    try {
      e.create("OpenVINO", "n", "CPU", "corrupt");
      // Running is part of the check, since damage that loading accepts could still show here.
      // Only runtime_error is caught; another exception type fails the test.
      e.infer();
    } catch (const std::runtime_error& ex) {
      EXPECT_THAT(ex.what(), HasSubstr("cannot load model"));
      ++refused;
    }
  }
  // If nothing was refused, the loop would not have tested the refusal path at all.
  EXPECT_GT(refused, 0);
}

TEST(MLEngineTest, InstalledModelsHaveTheSameLayers) {
  for (const char* id : {"low", "medium"}) {
    ASSERT_FALSE(installed_model(id).empty()) << "model " << id << " is not installed: run scripts/install-deps";
    MLEngine e;
    e.create("Tensorflow-Lite", std::string("n-") + id, "CPU", id);
    expect_layers(e);
    std::vector<float> gesture(9);
    e.setLayerData("gesture", std::any(static_cast<void*>(gesture.data())), e.getLayerDims("gesture"));
    // Nothing has written the input layer, so the network sees the zeros it started with: a black
    // frame and an empty previous mask.
    e.infer();
    EXPECT_EQ(gesture[1], 1.0f);
    // A black frame holds nobody.
    const float* mask = floats(e, "segmentation");
    // 128 is about the middle of the mask's 0 to 255 range, so no pixel may lean towards a person.
    EXPECT_LT(*std::max_element(mask, mask + kPlane), 128.0f) << id;
  }
}

}  // namespace
}  // namespace zrk::testing

namespace zrk::testing {
namespace {

TEST(EngineTestingTest, ScopedDevicesAndCallRecorderScriptTheEngine) {
  MLEngine e;
  {
    // Both helpers act for the length of this block: one replaces the device list that create
    // checks, the other collects the calls in order.
    ScopedDevices devices({"CPU", "GPU"});
    CallRecorder recorder;
    EXPECT_THAT(e.getSupportedDevices("OpenVINO"), ElementsAre("CPU", "GPU"));
    e.create("OpenVINO", "n-OpenVINO-GPU", "GPU", "reference");
    e.create("OpenVINO", "n-OpenVINO-CPU", "CPU", "reference");
    // NPU is not in the scripted list, so create is refused, and the refused call is still
    // recorded, with "-> error" after it.
    EXPECT_THROW(e.create("OpenVINO", "n-OpenVINO-NPU", "NPU", "reference"), std::invalid_argument);
    EXPECT_TRUE(e.switchEngine("OpenVINO", "n-OpenVINO-GPU"));
    std::vector<float> gesture(9);
    // The arguments are evaluated before the call itself, which is why getLayerDims comes before
    // setLayerData in the expected list.
    e.setLayerData("gesture", std::any(static_cast<void*>(gesture.data())), e.getLayerDims("gesture"));
    e.infer();
    EXPECT_THAT(recorder.calls(),
                ElementsAre("getSupportedDevices(OpenVINO)", "create(OpenVINO, n-OpenVINO-GPU, GPU, reference)",
                            "create(OpenVINO, n-OpenVINO-CPU, CPU, reference)",
                            "create(OpenVINO, n-OpenVINO-NPU, NPU, reference) -> error",
                            "switchEngine(OpenVINO, n-OpenVINO-GPU) -> true", "getLayerDims(gesture)",
                            "setLayerData(gesture, [1,9])", "infer()"));
    // The reference network does its work under the made-up GPU device too, so the bound buffer is
    // really filled and not just noted.
    EXPECT_EQ(gesture[1], 1.0f);
  }
  // Back to the machine's own devices, and nothing recorded.
  EXPECT_THAT(e.getSupportedDevices("OpenVINO"), ElementsAre("CPU"));
  // Made after the query above, so an empty list shows that a recorder does not pick up calls from
  // before its own time or from the earlier recorder.
  CallRecorder recorder;
  EXPECT_TRUE(recorder.calls().empty());
}

}  // namespace
}  // namespace zrk::testing
