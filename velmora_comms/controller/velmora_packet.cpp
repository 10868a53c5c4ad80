/*
 * Computes how many bytes an image takes and gives names for image format and packet type numbers.
 * num_elems() multiplies the pixel count by bytes_per_pixel() and returns a value only for a
 * positive whole number of bytes. Name lookups outside their tables return an empty view.
 */
#include "velmora_comms/controller/velmora_packet.h"

#include <array>
#include <cmath>

namespace velmora::comms::media {

std::string_view image_format_name(ImageFormat format) {
  // Indexed by the enum's numeric value, so the order must follow the enum.
  static constexpr std::array<std::string_view, 8> kNames = {"BGRA", "I420", "Mask", "Text",
                                                             "PNG",  "JPG",  "BMP",  "Unknown"};
  const auto value = static_cast<std::int32_t>(format);
  if (value < 0 || value >= static_cast<std::int32_t>(kNames.size())) return {};
  return kNames[static_cast<std::size_t>(value)];
}

float ImageDetails::bytes_per_pixel() const {
  // An explicit pixel size wins over the format, even an unknown one.
  if (pixel_size_present != 0) return static_cast<float>(pixel_size_value);
  switch (format) {
    case ImageFormat::BGRA:
      return 4.0f;
    case ImageFormat::I420:
      // One byte of luma plus two chroma planes at a quarter of the resolution: 1 + 0.25 + 0.25.
      return 1.5f;
    case ImageFormat::Mask:
    case ImageFormat::Text:
    case ImageFormat::PNG:
    case ImageFormat::JPG:
    case ImageFormat::BMP:
      return 1.0f;
    default:
      // Zero makes num_elems() return no value.
      return 0.0f;
  }
}

std::optional<std::uint64_t> ImageDetails::num_elems() const {
  const float pixels = static_cast<float>(width * height);
  const float bytes = pixels * bytes_per_pixel();
  // The upper bound is 2^64; converting a float that large to uint64_t would be undefined.
  if (!(bytes > 0.0f) || !(bytes < 18446744073709551616.0f)) return std::nullopt;
  if (std::fabs(bytes - std::nearbyint(bytes)) >= 1e-6f) return std::nullopt;
  return static_cast<std::uint64_t>(bytes);
}

}  // namespace velmora::comms::media

namespace velmora::comms {

std::string_view packet_type_name(std::int32_t type) {
  static constexpr std::array<std::string_view, 13> kNames = {
      "Frame",        "Background",     "Control",      "Composite",    "Mask",      "Gesture", "IPCControl",
      "BackgroundPath", "RemoteConfig", "InferenceFPS", "RenderFPS",    "Info",      "BRB"};
  if (type < 0 || type >= static_cast<std::int32_t>(kNames.size())) return {};
  return kNames[static_cast<std::size_t>(type)];
}

}  // namespace velmora::comms
