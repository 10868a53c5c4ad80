#include "velmora_arch/composite_i420.h"

#include <limits>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace velmora {

std::optional<I420Composite> bgra_composite_to_i420(const SolutionImage& composite, std::string* error) {
  auto fail = [error](const char* text) -> std::optional<I420Composite> {
    if (error != nullptr) *error = text;
    return std::nullopt;
  };
  const comms::media::ImageDetails& in = composite.details;
  if (composite.data == nullptr) return fail("composite has no pixels");
  if (in.format != comms::media::ImageFormat::BGRA) return fail("composite is not BGRA");
  constexpr std::uint64_t kMaxSide = static_cast<std::uint64_t>(std::numeric_limits<int>::max() / 4);
  if (in.width > kMaxSide || in.height > kMaxSide) return fail("composite is too large");
  const int width = static_cast<int>(in.width & ~std::uint64_t{1});
  const int height = static_cast<int>(in.height & ~std::uint64_t{1});
  if (width < 2 || height < 2) return fail("composite is smaller than 2x2");

  const cv::Mat bgra(static_cast<int>(in.height), static_cast<int>(in.width), CV_8UC4, composite.data.get());
  I420Composite out;
  out.details = in;
  out.details.format = comms::media::ImageFormat::I420;
  out.details.width = static_cast<std::uint64_t>(width);
  out.details.height = static_cast<std::uint64_t>(height);
  out.details.set_pixel_size(std::nullopt);
  out.bytes.resize(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3 / 2);
  // Written in place: the destination already has the size and type that
  // the conversion produces, so OpenCV does not reallocate it.
  cv::Mat i420(height * 3 / 2, width, CV_8UC1, out.bytes.data());
  cv::cvtColor(bgra(cv::Rect(0, 0, width, height)), i420, cv::COLOR_BGRA2YUV_I420);
  return out;
}

}  // namespace velmora
