// The bytes of one message between the controller side and the processor:
// `VelmoraPacket<N>` (type, size, N payload bytes, the 72-byte image
// descriptor) and the `ImageDetails` descriptor, which is also the
// in-process image record of both sides (`BaseImage`). The layout is fixed
// (32-bit and 64-bit builds read the same bytes); every offset is asserted.
#ifndef VELMORA_COMMS_CONTROLLER_VELMORA_PACKET_H_
#define VELMORA_COMMS_CONTROLLER_VELMORA_PACKET_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace velmora::comms::media {

enum class ImageFormat : std::int32_t {
  BGRA = 0,
  I420 = 1,
  Mask = 2,
  Text = 3,
  PNG = 4,
  JPG = 5,
  BMP = 6,
  Unknown = 7,
};

// "BGRA", "I420", ..., "Unknown"; "" for a value outside 0 to 7.
std::string_view image_format_name(ImageFormat format);

struct ImageDetails {
  std::uint64_t height = 0;
  std::uint64_t width = 0;
  ImageFormat format = ImageFormat::BGRA;
  std::uint32_t padding0 = 0;
  std::uint64_t pixel_size_value = 0;
  std::uint8_t pixel_size_present = 0;
  std::uint8_t padding1[7] = {};
  std::uint64_t timestamp = 0;
  std::uint64_t processing_time_us = 0;
  std::uint64_t latency_us = 0;
  std::uint16_t stream_id = 0;
  std::uint8_t padding2[6] = {};

  void set_pixel_size(std::optional<std::uint64_t> value) {
    pixel_size_value = value.value_or(0);
    pixel_size_present = value.has_value() ? 1 : 0;
  }
  std::optional<std::uint64_t> pixel_size() const {
    if (pixel_size_present == 0) return std::nullopt;
    return pixel_size_value;
  }

  // The explicit pixel size when present, else the format's (0 for formats
  // outside 0 to 6).
  float bytes_per_pixel() const;
  // width x height x bytes_per_pixel, computed in single precision; empty
  // when that is not a whole number greater than 0.
  std::optional<std::uint64_t> num_elems() const;
};

static_assert(sizeof(ImageDetails) == 72);
static_assert(offsetof(ImageDetails, height) == 0);
static_assert(offsetof(ImageDetails, width) == 8);
static_assert(offsetof(ImageDetails, format) == 16);
static_assert(offsetof(ImageDetails, pixel_size_value) == 24);
static_assert(offsetof(ImageDetails, pixel_size_present) == 32);
static_assert(offsetof(ImageDetails, timestamp) == 40);
static_assert(offsetof(ImageDetails, processing_time_us) == 48);
static_assert(offsetof(ImageDetails, latency_us) == 56);
static_assert(offsetof(ImageDetails, stream_id) == 64);

// An image of either side: a descriptor and shared pixel bytes. On the
// receiving side `data` points into a ring slot; releasing its last holder
// gives the slot back to the ring.
template <typename T>
struct BaseImage {
  ImageDetails details;
  std::shared_ptr<T> data;
};

}  // namespace velmora::comms::media

namespace velmora::comms {

enum class PacketType : std::int32_t {
  Frame = 0,
  Background = 1,
  Control = 2,
  Composite = 3,
  Mask = 4,
  Gesture = 5,
  IPCControl = 6,
  BackgroundPath = 7,
  RemoteConfig = 8,
  InferenceFPS = 9,
  RenderFPS = 10,
  Info = 11,
  BRB = 12,
};

// The log name of a packet type; "" for a value outside 0 to 12.
std::string_view packet_type_name(std::int32_t type);

// Payload capacities of the channels.
inline constexpr std::size_t kImagePayloadSize = 8294400;  // "frame", "cmp1", "cmp2"
inline constexpr std::size_t kMaskPayloadSize = 2073600;   // "mask"
inline constexpr std::size_t kControlPayloadSize = 1048576;  // "ctrl"

template <std::size_t N>
struct VelmoraPacket {
  static constexpr std::size_t capacity = N;

  std::int32_t type;
  std::uint32_t padding;
  std::uint64_t size;  // meaningful payload bytes (a text: its length)
  unsigned char data[N];
  media::ImageDetails details;
};

template <std::size_t N>
constexpr bool check_packet_layout() {
  static_assert(sizeof(VelmoraPacket<N>) == N + 88);
  static_assert(offsetof(VelmoraPacket<N>, type) == 0);
  static_assert(offsetof(VelmoraPacket<N>, size) == 8);
  static_assert(offsetof(VelmoraPacket<N>, data) == 16);
  static_assert(offsetof(VelmoraPacket<N>, details) == 16 + N);
  return true;
}
static_assert(check_packet_layout<kImagePayloadSize>());
static_assert(check_packet_layout<kMaskPayloadSize>());
static_assert(check_packet_layout<kControlPayloadSize>());

}  // namespace velmora::comms

#endif  // VELMORA_COMMS_CONTROLLER_VELMORA_PACKET_H_
