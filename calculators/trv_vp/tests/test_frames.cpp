/*
 * Builds repeatable test pictures, wraps them in timestamped packets and reads results back as
 * plain bytes. Pictures come from a formula over position and seed, so equal arguments give equal
 * bytes. Reading back drops row padding, which lets frames with different strides be compared
 * directly.
 */
#include "calculators/trv_vp/tests/test_frames.h"

namespace trv::vp::test {

using mediapipe::ImageFrame;

std::unique_ptr<ImageFrame> make_frame(mediapipe::ImageFormat::Format format, int width, int height, int seed) {
  auto frame = std::make_unique<ImageFrame>(format, width, height, ImageFrame::kDefaultAlignmentBoundary);
  // The planes are laid end to end, so this path needs unpadded rows. The frame height counts all
  // three planes: 64 x 48 holds a 64 x 32 picture, 2048 Y bytes, then 512 U and 512 V. Other sizes
  // get the plain row pattern below, which still serves tests of refused shapes.
  if (format == mediapipe::ImageFormat::YCBCR420P && frame->IsContiguous() && width % 2 == 0 && height % 3 == 0) {
    // Smooth within each plane, as a camera picture is.
    const int h = height * 2 / 3;
    uint8_t* y_plane = frame->MutablePixelData();
    uint8_t* u_plane = y_plane + width * h;
    uint8_t* v_plane = u_plane + width * h / 4;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < width; ++x)
        y_plane[y * width + x] = static_cast<uint8_t>(60 + (x * 120) / width + (y * 40) / h + seed);
    for (int y = 0; y < h / 2; ++y)
      for (int x = 0; x < width / 2; ++x) {
        u_plane[y * width / 2 + x] = static_cast<uint8_t>(110 + (x * 30) / width + seed);
        v_plane[y * width / 2 + x] = static_cast<uint8_t>(150 - (y * 30) / h);
      }
    return frame;
  }
  const int row_bytes = width * frame->NumberOfChannels() * frame->ByteDepth();
  for (int y = 0; y < height; ++y) {
    uint8_t* row = frame->MutablePixelData() + static_cast<std::ptrdiff_t>(y) * frame->WidthStep();
    for (int x = 0; x < row_bytes; ++x) {
      const int px = x / frame->NumberOfChannels();
      const int c = x % frame->NumberOfChannels();
      // With four one-byte channels the sum peaks at 30 + 119 + 39 + 39 = 227, so seeds up to 28
      // cannot wrap.
      row[x] = static_cast<uint8_t>(30 + (px * 120) / (width + 1) + (y * 40) / (height + 1) + 13 * c + seed);
    }
    // Padding that a reader must never take for pixels.
    for (int x = row_bytes; x < frame->WidthStep(); ++x) row[x] = 0xEE;
  }
  return frame;
}

mediapipe::Packet frame_packet(mediapipe::ImageFormat::Format format, int width, int height, int64_t ts, int seed) {
  // Adopt takes ownership of the raw pointer, hence the release.
  return mediapipe::Adopt(make_frame(format, width, height, seed).release()).At(mediapipe::Timestamp(ts));
}

mediapipe::Packet size_packet(int width, int height, int64_t ts) {
  return mediapipe::MakePacket<std::pair<int, int>>(width, height).At(mediapipe::Timestamp(ts));
}

std::vector<uint8_t> packed_bytes(const ImageFrame& frame) {
  std::vector<uint8_t> out(static_cast<size_t>(frame.PixelDataSizeStoredContiguously()));
  frame.CopyToBuffer(out.data(), static_cast<int>(out.size()));
  return out;
}

int solid_byte(const ImageFrame& frame) {
  const std::vector<uint8_t> bytes = packed_bytes(frame);
  for (uint8_t b : bytes) {
    if (b != bytes[0]) return -1;
  }
  // A real byte is 0 to 255, so -1 cannot be mistaken for one; an empty frame also gives -1.
  return bytes.empty() ? -1 : bytes[0];
}

absl::Status run_node(mediapipe::CalculatorRunner& runner,
                      const std::vector<std::pair<std::string, mediapipe::Packet>>& inputs) {
  for (const auto& [tag, packet] : inputs) runner.MutableInputs()->Tag(tag).packets.push_back(packet);
  return runner.Run();
}

}  // namespace trv::vp::test
