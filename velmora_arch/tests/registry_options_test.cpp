// The options messages the effects graph names, through their descriptors:
// the extension of CalculatorOptions each declares, and its fields with their
// numbers, types and defaults.
#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "deps/mediapipe/framework/calculator.pb.h"

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::FieldDescriptor;

// One expected field of a message. It is found by number, and its name and type are then compared
// with the descriptor's.
struct Field {
  int number;
  const char* name;
  FieldDescriptor::Type type;
  const char* default_text;  // "" : no explicit default checked; "required": a required field
};

// One expected options message. The name is given without its package, which the test puts in
// front, and the field list must be complete because its size is compared with the descriptor's
// field count.
struct Message {
  const char* name;
  int extension;
  std::vector<Field> fields;
};

// Renders a field's default as text so that one table column can serve every type. Protobuf's
// typed default getters may only be called for the matching C++ type, hence the switch. A type
// without a case gives "?", which matches no row, so a row of a new type with a default needs a
// case here.
std::string default_of(const FieldDescriptor* f) {
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_BOOL:
      return f->default_value_bool() ? "true" : "false";
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(f->default_value_int32());
    // std::to_string prints six decimals, so 0.1 arrives as "0.100000" and is cut after its last
    // non-zero character to "0.1". The point is never cut: a default of 2 would read "2.", and a
    // row would have to spell it that way.
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      std::string text = std::to_string(f->default_value_double());
      return text.substr(0, text.find_last_not_of('0') + 1);
    }
    // Enum defaults are compared by value name, so rows hold text such as "AUTO" and not a number.
    case FieldDescriptor::CPPTYPE_ENUM:
      return f->default_value_enum()->name();
    case FieldDescriptor::CPPTYPE_STRING:
      return f->default_value_string();
    default:
      return "?";
  }
}

TEST(RegistryOptionsTest, ExtensionsFieldsAndDefaults) {
  using T = FieldDescriptor;
  const Message messages[] = {
      {"BgfxTextureUploadCalculatorOptions", 4418390, {{1, "interpolation", T::TYPE_BOOL, "false"}}},
      {"EffectsEnabledCalculatorOptions", 23452346, {{1, "flag", T::TYPE_STRING, ""}}},
      {"VelmoraFlowControlCalculatorOptions", 2228173, {{1, "inference", T::TYPE_BOOL, "false"}}},
      {"VelmoraPathExtractCalculatorOptions", 23452345, {{1, "binding", T::TYPE_STRING, ""}}},
      {"TimingCalculatorOptions", 314159265, {{1, "fps_counter_name", T::TYPE_STRING, "required"}}},
      {"VpMotionDetectCalculatorOptions",
       20000003,
       {{1, "min_predict_step", T::TYPE_INT32, "0"}, {2, "area_thresh", T::TYPE_DOUBLE, "0.1"}}},
      {"VpDownsampleCalculatorOptions",
       20000001,
       {{1, "output_width", T::TYPE_INT32, "0"},
        {2, "output_height", T::TYPE_INT32, "0"},
        {3, "format", T::TYPE_ENUM, ""},
        {4, "scale_mode", T::TYPE_ENUM, ""},
        {5, "downsample_method", T::TYPE_INT32, "0"}}},
      {"VpColorspaceConvertCalculatorOptions",
       20000002,
       {{1, "format_in", T::TYPE_ENUM, ""}, {2, "format_out", T::TYPE_ENUM, ""}}},
      {"VelmoraVideoToImageFrameCalculatorOptions",
       314129111,
       {{1, "loop", T::TYPE_BOOL, "true"}, {2, "warmup", T::TYPE_BOOL, "false"}}},
      {"ZRKInferenceSetting",
       244429916,
       {{2, "model_path", T::TYPE_STRING, "required"},
        {3, "engine_type", T::TYPE_ENUM, "OPENVINO"},
        {4, "device_type", T::TYPE_ENUM, "AUTO"},
        {5, "init_input_all_zero", T::TYPE_BOOL, "true"}}},
  };
  // The generated pool knows just the message types compiled into this binary, so a failed lookup
  // below can also mean that the library defining the message was not linked.
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const Message& m : messages) {
    SCOPED_TRACE(m.name);
    const Descriptor* d = pool->FindMessageTypeByName(std::string("mediapipe.") + m.name);
    // A failed ASSERT leaves the whole test, so the rows after it go unchecked; the EXPECT lines
    // let the loop carry on.
    ASSERT_NE(d, nullptr) << "not linked";
    // Required fields and the extension range these messages plug into belong to proto2.
    EXPECT_EQ(d->file()->syntax(), google::protobuf::FileDescriptor::SYNTAX_PROTO2);
    // The extension must be declared inside the message itself, and exactly once, before index 0
    // can be read.
    ASSERT_EQ(d->extension_count(), 1);
    const FieldDescriptor* ext = d->extension(0);
    EXPECT_EQ(ext->name(), "ext");
    EXPECT_EQ(ext->number(), m.extension);
    // For an extension, the containing type is the message being extended, not the one it is
    // declared in.
    EXPECT_EQ(ext->containing_type()->full_name(), "mediapipe.CalculatorOptions");
    // Comparing pointers is enough, since a pool holds one descriptor per type.
    EXPECT_EQ(ext->message_type(), d);
    // Together with the lookups by number below, equal counts rule out any field the table does
    // not list.
    ASSERT_EQ(d->field_count(), static_cast<int>(m.fields.size()));
    for (const Field& f : m.fields) {
      SCOPED_TRACE(f.name);
      // Numbers need not start at 1 or match positions, so the lookup is by number and not by
      // index.
      const FieldDescriptor* fd = d->FindFieldByNumber(f.number);
      ASSERT_NE(fd, nullptr);
      EXPECT_EQ(fd->name(), f.name);
      EXPECT_EQ(fd->type(), f.type);
      // Held as a std::string so that the comparison with "required" looks at characters and not
      // at pointers.
      const std::string expected = f.default_text;
      if (expected == "required") {
        EXPECT_TRUE(fd->is_required());
      } else {
        EXPECT_FALSE(fd->is_required());
        // An empty text skips the default check, so a row cannot demand that a string default be
        // empty.
        if (!expected.empty()) {
          EXPECT_EQ(default_of(fd), expected);
        }
      }
    }
  }
  // Field numbers of this message start at 2; number 1 must stay unused.
  const Descriptor* zrk = pool->FindMessageTypeByName("mediapipe.ZRKInferenceSetting");
  ASSERT_NE(zrk, nullptr);
  EXPECT_EQ(zrk->FindFieldByNumber(1), nullptr);
}

TEST(RegistryOptionsTest, EnumerationValues) {
  struct Enum {
    const char* name;
    std::vector<std::pair<const char*, int>> values;
  };
  const Enum enums[] = {
      {"mediapipe.NewImageFormat.Format",
       {{"I420", 0}, {"rgb", 1}, {"bgr", 2}, {"gray", 3}, {"bgra", 4}, {"bgrp", 5}, {"unknown", 6}}},
      {"mediapipe.ScaleMode.Mode", {{"DEFAULT", 0}, {"STRETCH", 1}, {"FIT", 2}, {"FILL_AND_CROP", 3}}},
      {"mediapipe.ZRKInferenceSetting.EngineType",
       {{"OPENVINO", 0}, {"TF_LITE", 1}, {"COREML", 2}, {"ONNXRUNTIME", 3}}},
      {"mediapipe.ZRKInferenceSetting.DeviceType", {{"AUTO", 0}, {"CPU", 1}, {"GPU", 2}, {"NPU", 3}}},
  };
  for (const Enum& e : enums) {
    SCOPED_TRACE(e.name);
    const auto* d = DescriptorPool::generated_pool()->FindEnumTypeByName(e.name);
    ASSERT_NE(d, nullptr);
    // With equal counts and each listed name found, an added or renamed value fails the test.
    ASSERT_EQ(d->value_count(), static_cast<int>(e.values.size()));
    for (const auto& [name, number] : e.values) {
      // Lookup by name leaves the declaration order of the values free.
      const auto* v = d->FindValueByName(name);
      ASSERT_NE(v, nullptr) << name;
      EXPECT_EQ(v->number(), number) << name;
    }
  }
}

}  // namespace
