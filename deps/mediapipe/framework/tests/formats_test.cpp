// ImageFrame, Image and Tensor.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

#include "deps/mediapipe/framework/formats/image.h"
#include "deps/mediapipe/framework/formats/image_frame.h"
#include "deps/mediapipe/framework/formats/image_frame_opencv.h"
#include "deps/mediapipe/framework/formats/tensor.h"
#include "deps/mediapipe/framework/port/parse_text_proto.h"
#include "deps/mediapipe/framework/port/status_matchers.h"
#include "deps/mediapipe/util/render_data.pb.h"

namespace mediapipe {
namespace {

// Checks the memory layout and ownership rules of the image and tensor types, and the text form of
// render annotations. ImageFrame is tested for row padding, foreign buffers, copies between
// alignments and an OpenCV view on its pixels; Image then wraps such a frame without copying it.
// Tensor hands out its memory through separate write and read views. Byte offsets in the checks
// are computed from the width step, since rows may be longer than their pixels.
struct FrameCase {
  ImageFormat::Format format;
  int width;
  int height;
  uint32_t alignment;
  int channels;
  int byte_depth;
  int width_step;
};

class ImageFrameLayoutTest : public ::testing::TestWithParam<FrameCase> {};

TEST_P(ImageFrameLayoutTest, RowsFollowFormatAndAlignment) {
  const FrameCase& c = GetParam();
  ImageFrame frame(c.format, c.width, c.height, c.alignment);
  EXPECT_EQ(frame.NumberOfChannels(), c.channels);
  EXPECT_EQ(frame.ByteDepth(), c.byte_depth);
  EXPECT_EQ(frame.WidthStep(), c.width_step);
  EXPECT_EQ(frame.PixelDataSize(), c.width_step * c.height);
  // A frame is contiguous when its rows carry no padding, so the expected value is derived from
  // the case: 5 * 3 * 1 = 15 matches a step of 15 but not one of 16.
  EXPECT_EQ(frame.IsContiguous(), c.width_step == c.width * c.channels * c.byte_depth);
  EXPECT_TRUE(frame.IsAligned(c.alignment));
  EXPECT_EQ(frame.Width(), c.width);
  EXPECT_EQ(frame.Height(), c.height);
}

// The width step is width * channels * byte depth, rounded up to the alignment. SRGBA at width 5
// needs 20 bytes and gets 32 at alignment 16, while VEC32F1 at width 3 needs 12 and gets 16. SBGRA
// at width 4 needs exactly 16, so alignment adds nothing. YCBCR420P counts as one channel of one
// byte, which gives 1280.
INSTANTIATE_TEST_SUITE_P(Formats, ImageFrameLayoutTest,
                         ::testing::Values(FrameCase{ImageFormat::SRGB, 5, 3, 1, 3, 1, 15},
                                           FrameCase{ImageFormat::SRGB, 5, 3, 16, 3, 1, 16},
                                           FrameCase{ImageFormat::SRGBA, 5, 2, 16, 4, 1, 32},
                                           FrameCase{ImageFormat::SBGRA, 4, 2, 16, 4, 1, 16},
                                           FrameCase{ImageFormat::SBGRA, 1280, 720, 1, 4, 1, 5120},
                                           FrameCase{ImageFormat::GRAY8, 7, 2, 1, 1, 1, 7},
                                           FrameCase{ImageFormat::GRAY8, 7, 2, 16, 1, 1, 16},
                                           FrameCase{ImageFormat::GRAY16, 7, 2, 1, 1, 2, 14},
                                           FrameCase{ImageFormat::VEC32F1, 3, 2, 16, 1, 4, 16},
                                           FrameCase{ImageFormat::YCBCR420P, 1280, 1080, 1, 1, 1, 1280}));

TEST(ImageFrameTest, ExternalBufferDeleterRunsWhenFrameLetsGo) {
  int deleted = 0;
  std::vector<uint8_t> buffer(4 * 2 * 3, 7);
  {
    // The frame uses the caller's memory with a step of 12 bytes (3 pixels of 4 channels), and the
    // deleter tells when it is done with it. The buffer is declared outside the scope so that it
    // is still valid when the deleter runs.
    ImageFrame frame(ImageFormat::SBGRA, 3, 2, 12, buffer.data(), [&](uint8_t* p) {
      EXPECT_EQ(p, buffer.data());
      ++deleted;
    });
    EXPECT_EQ(frame.PixelData(), buffer.data());
    // Moving hands over both the pixels and the deleter. The source is left empty, so the two
    // destructors at the end of the scope lead to one deleter call, not two.
    ImageFrame moved = std::move(frame);
    EXPECT_TRUE(frame.IsEmpty());
    EXPECT_EQ(deleted, 0);
  }
  EXPECT_EQ(deleted, 1);
}

TEST(ImageFrameTest, CopyFromChangesAlignmentAndKeepsPixels) {
  ImageFrame src(ImageFormat::SRGB, 3, 2, 1);
  // With alignment 1 a row takes 3 * 3 = 9 bytes and has no padding, so the 18 bytes hold 0 to 17
  // and row 1 starts with 9.
  for (int i = 0; i < src.PixelDataSize(); ++i) src.MutablePixelData()[i] = static_cast<uint8_t>(i);
  ImageFrame dst;
  dst.CopyFrom(src, 16);
  EXPECT_EQ(dst.WidthStep(), 16);
  EXPECT_EQ(dst.MutablePixelData()[16], 9);  // first byte of row 1
  EXPECT_EQ(dst.MutablePixelData()[10], 0);  // padding is zeroed
  std::vector<uint8_t> packed(18);
  // The copy to a plain buffer drops the padding again: two rows of 9 bytes fill 18, and the last
  // one is 17.
  dst.CopyToBuffer(packed.data(), 18);
  EXPECT_EQ(packed[17], 17);
  dst.SetToZero();
  EXPECT_EQ(dst.PixelData()[16], 0);
}

TEST(ImageFrameTest, MatViewSharesPixels) {
  ImageFrame frame(ImageFormat::SBGRA, 4, 2, 16);
  frame.SetToZero();
  cv::Mat view = formats::MatView(&frame);
  EXPECT_EQ(view.cols, 4);
  EXPECT_EQ(view.channels(), 4);
  view.at<cv::Vec4b>(1, 2) = cv::Vec4b(1, 2, 3, 4);
  // Row 1 starts at byte 16, column 2 is 2 * 4 bytes further, and channel 3 ends at byte 27.
  // Finding the 4 there proves that the view wrote into the frame itself.
  EXPECT_EQ(frame.PixelData()[16 + 2 * 4 + 3], 4);
}

TEST(ImageTest, SharesTheFrame) {
  auto frame = std::make_shared<ImageFrame>(ImageFormat::GRAY8, 8, 4, 1);
  Image image(frame);
  EXPECT_EQ(image.GetImageFrameSharedPtr(), frame);
  EXPECT_EQ(image.width(), 8);
  EXPECT_EQ(image.height(), 4);
  EXPECT_EQ(image.channels(), 1);
  EXPECT_EQ(image.image_format(), ImageFormat::GRAY8);
  EXPECT_FALSE(image.UsesGpu());
  // A default-constructed Image has no frame, yet its width can be read and is 0.
  EXPECT_EQ(Image().width(), 0);
}

TEST(TensorTest, ShapeAndViews) {
  Tensor t(Tensor::ElementType::kFloat32, Tensor::Shape{1, 2, 3});
  EXPECT_EQ(t.shape().num_elements(), 6);
  EXPECT_EQ(t.bytes(), 24u);
  {
    // The inner scope ends the write view before the tensor is moved and read through another
    // view.
    auto view = t.GetCpuWriteView();
    float* f = view.buffer<float>();
    for (int i = 0; i < 6; ++i) f[i] = static_cast<float>(i) * 0.5f;
  }
  Tensor moved = std::move(t);
  auto view = moved.GetCpuReadView();
  // The last element was written as 5 * 0.5 = 2.5 before the move, so the contents moved along
  // with the shape and type.
  EXPECT_FLOAT_EQ(view.buffer<float>()[5], 2.5f);
  EXPECT_EQ(moved.element_type(), Tensor::ElementType::kFloat32);
  // An empty shape counts as 0 elements, not as the 1 that an empty product would give.
  EXPECT_EQ(Tensor::Shape{}.num_elements(), 0);
  EXPECT_EQ(Tensor(Tensor::ElementType::kUInt8, Tensor::Shape{4}).bytes(), 4u);
}

TEST(RenderDataTest, AnnotationsParseFromText) {
  RenderData data;
  ASSERT_TRUE(ParseTextProto(R"pb(
    render_annotations { rectangle { left: 1 top: 2 right: 3 bottom: 4 } color { r: 255 } thickness: 2 }
    render_annotations { text { display_text: "hi" left: 0.1 baseline: 0.2 normalized: true } }
  )pb", &data));
  ASSERT_EQ(data.render_annotations_size(), 2);
  EXPECT_TRUE(data.render_annotations(0).has_rectangle());
  EXPECT_EQ(data.render_annotations(0).color().r(), 255);
  EXPECT_EQ(data.render_annotations(1).text().display_text(), "hi");
  // The second annotation sets no thickness, so this reads the field's default.
  EXPECT_EQ(data.render_annotations(1).thickness(), 1.0);
  MP_EXPECT_OK(absl::OkStatus());
}

}  // namespace
}  // namespace mediapipe
