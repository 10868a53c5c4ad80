/*
 * Feeds camera frames to the effects graph and turns its output packets into images, labels and
 * flags, by callback or by waiting. A frame is wrapped without a copy and given to the container,
 * which stamps it; a tracker entry is opened under that stamp with the camera's own timestamp.
 * Image packets come out with the same stamp, so looking it up gives back the camera timestamp and
 * the time spent. Outputs must be hooked up after Initialize has made the graph and before its run
 * starts.
 */
#include "velmora_arch/effects_solution.h"

#include <cstring>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "absl/status/status.h"
#include "deps/mediapipe/framework/calculator_graph.h"
#include "deps/mediapipe/framework/formats/image_frame.h"
#include "deps/mediapipe/framework/packet.h"
#include "velmora/utils/logging/log.h"
#include "velmora_arch/graph_streams.h"

namespace velmora {
namespace {

using comms::VelmoraResult;
using comms::media::ImageFormat;
using utils::time::GraphTrackingResult;

// A pushed frame opens an entry on each of these, because each of these results closes its own.
// BRB and overload results are not timed and have no channel here.
constexpr TrackerChannel kPushedChannels[] = {TrackerChannel::Stream_0_Comp, TrackerChannel::Shared_Mask,
                                              TrackerChannel::Shared_Gesture, TrackerChannel::Stream_1_Comp};

// The camera frame as a graph frame over its own bytes; empty with `error`
// set for a frame that cannot be wrapped.
std::unique_ptr<mediapipe::ImageFrame> wrap_frame(const SolutionImage& frame, std::string* error) {
  const comms::media::ImageDetails& details = frame.details;
  if (!frame.data) {
    *error = "Frame without pixels";
    return nullptr;
  }
  // Keeps width * 4 and height * 1.5 within int: the largest side, 536870911, gives a stride of
  // 2147483644.
  constexpr std::uint64_t kMaxSide = static_cast<std::uint64_t>(std::numeric_limits<int>::max() / 4);
  if (details.width == 0 || details.height == 0 || details.width > kMaxSide || details.height > kMaxSide) {
    *error = "Unsupported frame size " + std::to_string(details.width) + "x" + std::to_string(details.height);
    return nullptr;
  }
  const int width = static_cast<int>(details.width);
  const int height = static_cast<int>(details.height);
  mediapipe::ImageFormat::Format format;
  int graph_height = height;
  int stride = width;
  switch (details.format) {
    case ImageFormat::BGRA:
      format = mediapipe::ImageFormat::SBGRA;
      stride = width * 4;
      break;
    case ImageFormat::I420:
      // The Y, U and V planes pass as one plane of single bytes: a 640x480 picture becomes a
      // 640x720 graph frame with stride 640.
      format = mediapipe::ImageFormat::YCBCR420P;
      graph_height = static_cast<int>(static_cast<float>(height) * 1.5f);
      break;
    default:
      *error = std::string("Unsupported input format: ") + std::string(comms::media::image_format_name(details.format));
      return nullptr;
  }
  // The deleter frees nothing: it holds the camera frame's bytes (a "frame"
  // slot in the processor) until the graph releases its last packet.
  std::shared_ptr<unsigned char> bytes = frame.data;
  return std::make_unique<mediapipe::ImageFrame>(format, width, graph_height, stride, bytes.get(),
                                                 [bytes](std::uint8_t*) mutable { bytes.reset(); });
}

// Adopt takes ownership of the raw pointer, hence the release. The time set here does not last,
// since the container stamps the packet again when it enters the graph.
mediapipe::Packet frame_packet(std::unique_ptr<mediapipe::ImageFrame> frame) {
  return mediapipe::Adopt(frame.release()).At(mediapipe::Timestamp(utils::time::steady_microsecond_count()));
}

ImageFormat format_of(mediapipe::ImageFormat::Format format) {
  switch (format) {
    case mediapipe::ImageFormat::YCBCR420P:
      return ImageFormat::I420;
    case mediapipe::ImageFormat::SBGRA:
      return ImageFormat::BGRA;
    default:
      return ImageFormat::Unknown;
  }
}

std::string tracking_error_text(std::int64_t timestamp, const std::error_code& error) {
  return "There was an error tracking timestamp : " + std::to_string(timestamp) + " - error : " + error.message();
}

// The tracked value is what start_tracking was given, so the image gets the camera's timestamp and
// not the graph's stamp.
void stamp(SolutionImage& image, const GraphTrackingResult& tracked, std::uint16_t stream) {
  image.details.timestamp = static_cast<std::uint64_t>(tracked.value);
  image.details.processing_time_us = static_cast<std::uint64_t>(tracked.elapsed);
  image.details.latency_us = 0;
  image.details.stream_id = stream;
}

// Bytes per row of a contiguous copy, or 0 when the frame's layout is not
// known (the bytes are then shared as they are).
std::size_t contiguous_row_bytes(const mediapipe::ImageFrame& frame) {
  // An SBGRA frame 1280 pixels wide gives 1280 * 4 * 1 = 5120; a YCBCR420P frame of that width has
  // one channel and gives 1280.
  return static_cast<std::size_t>(frame.Width()) * static_cast<std::size_t>(frame.NumberOfChannels()) *
         static_cast<std::size_t>(frame.ByteDepth());
}

}  // namespace

namespace effects_solution_internal {

// Gives a view of the packet's pixels or, for padded rows, a packed copy. The packet must hold an
// ImageFrame, as Get aborts on an empty packet or another type.
SolutionImage image_from_frame_packet(const mediapipe::Packet& packet, bool mask) {
  const mediapipe::ImageFrame& frame = packet.Get<mediapipe::ImageFrame>();
  SolutionImage image;
  image.details.width = static_cast<std::uint64_t>(frame.Width());
  image.details.height = static_cast<std::uint64_t>(frame.Height());
  image.details.format = mask ? ImageFormat::Mask : format_of(frame.Format());
  // A graph frame of 720 rows is a picture 480 high.
  if (image.details.format == ImageFormat::I420) {
    // The three planes stand in one plane of height * 3 / 2 rows; the
    // picture's own height keeps width x height x 1.5 within the buffer.
    image.details.height = static_cast<std::uint64_t>(frame.Height()) * 2 / 3;
  }
  image.details.set_pixel_size(std::nullopt);

  const std::size_t row = contiguous_row_bytes(frame);
  const std::size_t step = static_cast<std::size_t>(frame.WidthStep());
  if (row != 0 && step > row) {
    // Readers take the rows as contiguous: a padded frame is copied row by
    // row rather than shared.
    const std::size_t rows = static_cast<std::size_t>(frame.Height());
    std::shared_ptr<unsigned char> copy(new unsigned char[row * rows], std::default_delete<unsigned char[]>());
    const std::uint8_t* source = frame.PixelData();
    // With 1000 bytes of pixels in a step of 1024, row 2 is read at 2048 and written at 2000.
    for (std::size_t y = 0; y < rows; ++y) std::memcpy(copy.get() + y * row, source + y * step, row);
    image.data = std::move(copy);
    return image;
  }
  // Shares the graph's pixels; the packet lives as long as the image does.
  auto holder = std::make_shared<mediapipe::Packet>(packet);
  // Read before the next line moves the holder away.
  const auto* pixels = holder->Get<mediapipe::ImageFrame>().PixelData();
  // The pointer aims at the pixels but owns the packet. The cast only fits the image's type:
  // packets are shared and immutable in MediaPipe, so nobody may write through it.
  image.data = std::shared_ptr<unsigned char>(std::move(holder), const_cast<unsigned char*>(pixels));
  return image;
}

}  // namespace effects_solution_internal

// --- AsyncVelmora

AsyncVelmora::AsyncVelmora(const platform::Clock& clock)
    : container_(std::make_shared<GraphContainer>()), trackers_(clock) {}

// GetGraphContainer shares the container, which may therefore outlive this object; dropping our
// reference would not end the observers, and they capture this.
AsyncVelmora::~AsyncVelmora() {
  // No observer may run while the callbacks go.
  container_->Stop();
}

VelmoraResult AsyncVelmora::Initialize() { return container_->Initialize(); }
VelmoraResult AsyncVelmora::Start() { return container_->Start(); }
void AsyncVelmora::Stop() { container_->Stop(); }
std::shared_ptr<GraphContainer> AsyncVelmora::GetGraphContainer() { return container_; }

// The callback moves into the observer itself, so each successful call attaches one more observer.
// Fails when the graph is not initialised.
VelmoraResult AsyncVelmora::SetFinalImageCallback(ImageCallback callback, std::uint16_t stream) {
  if (!callback) return VelmoraResult::failure("Empty image callback supplied.");
  // Stream 1 takes the second composite, any other number the first. Channel and output must
  // belong together, or the entry closed would be another result's.
  const TrackerChannel channel = stream == 1 ? TrackerChannel::Stream_1_Comp : TrackerChannel::Stream_0_Comp;
  const char* output = stream == 1 ? graph_streams::kCompositeImageTwo : graph_streams::kCompositeImage;
  return container_->ObserveOutputStream(
      output, [this, callback = std::move(callback), stream, channel](const mediapipe::Packet& packet) {
        // Must come before the packet is read, since Get aborts on an empty one. The status stays
        // ok because an error returned by an observer ends the graph's run.
        if (packet.IsEmpty()) {
          VELMORA_PLOG_AS(error, "velmora::AsyncVelmora::SetFinalImageCallback") << "Empty image packet...";
          return absl::OkStatus();
        }
        const std::int64_t timestamp = packet.Timestamp().Value();
        const GraphTrackingResult tracked = trackers_.finish_tracking(channel, timestamp);
        if (tracked.error) {
          // One result without its frame's entry is dropped; failing the
          // graph for it would end every later frame too.
          VELMORA_PLOG_AS(error, "velmora::AsyncVelmora::SetFinalImageCallback")
              << tracking_error_text(timestamp, tracked.error);
          return absl::OkStatus();
        }
        SolutionImage image = effects_solution_internal::image_from_frame_packet(packet, false);
        stamp(image, tracked, stream);
        callback(std::move(image));
        return absl::OkStatus();
      });
}

// The observer reaches the callback through mask_callback_ and keeps no copy of its own.
VelmoraResult AsyncVelmora::SetMaskCallback(ImageCallback callback, bool force_observe) {
  return mask_callback_.set(std::move(callback), force_observe, "Empty mask callback supplied.", [this] {
    return container_->ObserveOutputStream(graph_streams::kBgMask, [this](const mediapipe::Packet& packet) {
      if (packet.IsEmpty()) {
        VELMORA_PLOG_AS(error, "velmora::AsyncVelmora::SetMaskCallback") << "Empty mask packet...";
        return absl::OkStatus();
      }
      const std::int64_t timestamp = packet.Timestamp().Value();
      const GraphTrackingResult tracked = trackers_.finish_tracking(TrackerChannel::Shared_Mask, timestamp);
      if (tracked.error) {
        VELMORA_PLOG_AS(error, "velmora::AsyncVelmora::SetMaskCallback")
            << tracking_error_text(timestamp, tracked.error);
        return absl::OkStatus();
      }
      SolutionImage image = effects_solution_internal::image_from_frame_packet(packet, true);
      stamp(image, tracked, 0);
      mask_callback_.call(std::move(image));
      return absl::OkStatus();
    });
  });
}

VelmoraResult AsyncVelmora::SetGestureCallback(GestureCallback callback, bool force_observe) {
  return gesture_callback_.set(std::move(callback), force_observe, "Empty gesture callback supplied.", [this] {
    return container_->ObserveOutputStream(graph_streams::kGestureLabel, [this](const mediapipe::Packet& packet) {
      if (packet.IsEmpty()) {
        VELMORA_PLOG_AS(error, "velmora::AsyncVelmora::SetGestureCallback") << "Empty gesture packet...";
        return absl::OkStatus();
      }
      // In any mode but 1 the label goes no further. The mode comes from the container's atomic,
      // not from the settings record, which setters may be changing meanwhile.
      if (container_->current_gesture_mode() != 1) return absl::OkStatus();
      const std::int64_t timestamp = packet.Timestamp().Value();
      // The callback gets no timing; the lookup closes the entry and holds back a label that has
      // none.
      const GraphTrackingResult tracked = trackers_.finish_tracking(TrackerChannel::Shared_Gesture, timestamp);
      if (tracked.error) {
        VELMORA_PLOG_AS(error, "velmora::AsyncVelmora::SetGestureCallback")
            << tracking_error_text(timestamp, tracked.error);
        return absl::OkStatus();
      }
      gesture_callback_.call(packet.Get<std::string>());
      return absl::OkStatus();
    });
  });
}

VelmoraResult AsyncVelmora::SetBRBCallback(BRBCallback callback, bool force_observe) {
  return brb_callback_.set(std::move(callback), force_observe, "Empty BRB callback supplied.", [this] {
    return container_->ObserveOutputStream(graph_streams::kBrbOut, [this](const mediapipe::Packet& packet) {
      if (packet.IsEmpty()) {
        VELMORA_PLOG_AS(error, "velmora::AsyncVelmora::SetBRBCallback") << "Empty brb packet...";
        return absl::OkStatus();
      }
      // The flag goes out without a tracker lookup, as PushFrame opens no entry for it.
      brb_callback_.call(packet.Get<bool>());
      return absl::OkStatus();
    });
  });
}

VelmoraResult AsyncVelmora::SetOverloadCallback(OverloadCallback callback, bool force_observe) {
  return overload_callback_.set(std::move(callback), force_observe, "Empty overload callback supplied.", [this] {
    return container_->ObserveOutputStream(graph_streams::kOverloadPair, [this](const mediapipe::Packet& packet) {
      if (packet.IsEmpty()) {
        VELMORA_PLOG_AS(error, "velmora::AsyncVelmora::SetOverloadCallback") << "Empty overload packet...";
        return absl::OkStatus();
      }
      const auto& pair = packet.Get<std::pair<mediapipe::Packet, mediapipe::Packet>>();
      // Either half of the pair may be empty or hold something other than a bool, and then counts
      // as false. The checks must stay in this order, since Get aborts in both cases. An empty
      // first half with a true second one is reported as (false, true).
      const auto flag = [](const mediapipe::Packet& p) {
        return !p.IsEmpty() && p.ValidateAsType<bool>().ok() && p.Get<bool>();
      };
      overload_callback_.call(flag(pair.first), flag(pair.second));
      return absl::OkStatus();
    });
  });
}

// Returns without waiting for results. Success does not prove that the frame went in: the
// container also reports it for a packet dropped while the graph is not running.
VelmoraResult AsyncVelmora::PushFrame(const SolutionImage& frame) {
  std::string error;
  std::unique_ptr<mediapipe::ImageFrame> wrapped = wrap_frame(frame, &error);
  if (!wrapped) return VelmoraResult::failure(error);
  const auto value = static_cast<std::int64_t>(frame.details.timestamp);
  std::int64_t timestamp = mediapipe::Timestamp::Unset().Value();
  // The entries exist before the packet enters the graph: a result can come
  // back before AddPacketToInputStream has returned.
  return container_->AddPacketToInputStream(
      graph_streams::kInputVideo, frame_packet(std::move(wrapped)), &timestamp, [this, value](std::int64_t stamped) {
        // A refused entry does not hold the frame back; the observer then finds no entry for the
        // result and drops it.
        for (const TrackerChannel channel : kPushedChannels) {
          (void)trackers_.start_tracking(channel, value, stamped);
        }
      });
}

// --- BlockingVelmora

BlockingVelmora::BlockingVelmora(const platform::Clock& clock)
    : container_(std::make_shared<GraphContainer>()), trackers_(clock) {}

// The graph finishes first, then the pollers on its streams go, while the container that owns it
// still exists.
BlockingVelmora::~BlockingVelmora() {
  container_->Stop();
  mask_poller_.reset();
  brb_poller_.reset();
  gesture_poller_.reset();
  composite_poller_.reset();
}

VelmoraResult BlockingVelmora::Initialize() { return container_->Initialize(); }

VelmoraResult BlockingVelmora::Start() {
  mediapipe::CalculatorGraph* graph = container_->graph();
  if (graph == nullptr) return container_->Start();  // the container's own error
  // With false the poller yields packets only, not mere advances of the stream's time bound.
  // value() throws when the stream cannot be polled.
  const auto attach = [graph](const char* stream) {
    return std::make_unique<mediapipe::OutputStreamPoller>(graph->AddOutputStreamPoller(stream, false).value());
  };
  composite_poller_ = attach(graph_streams::kCompositeImage);
  gesture_poller_ = attach(graph_streams::kGestureLabel);
  brb_poller_ = attach(graph_streams::kBrbOut);
  mask_poller_ = attach(graph_streams::kBgMask);
  return container_->Start();
}

void BlockingVelmora::Stop() { container_->Stop(); }
std::shared_ptr<GraphContainer> BlockingVelmora::GetGraphContainer() { return container_; }

// Pushes one frame, then blocks for one gesture, one image and one mask packet. Successive calls
// stay in step only if the graph emits one of each per frame.
ProcessFrameResult BlockingVelmora::ProcessFrame(const SolutionImage& frame) {
  if (!composite_poller_) return {VelmoraResult::failure("The graph has not been started"), std::nullopt};
  std::string error;
  std::unique_ptr<mediapipe::ImageFrame> wrapped = wrap_frame(frame, &error);
  if (!wrapped) return {VelmoraResult::failure(error), std::nullopt};
  const auto value = static_cast<std::int64_t>(frame.details.timestamp);
  std::int64_t timestamp = mediapipe::Timestamp::Unset().Value();
  // Only the composite's channel gets an entry, since no other is finished below.
  VelmoraResult added = container_->AddPacketToInputStream(
      graph_streams::kInputVideo, frame_packet(std::move(wrapped)), &timestamp, [this, value](std::int64_t stamped) {
        (void)trackers_.start_tracking(TrackerChannel::Stream_0_Comp, value, stamped);
      });
  if (!added.ok()) return {std::move(added), std::nullopt};

  // A poller that ends without a graph error means the graph has finished.
  const auto ended = [this](const char* what) -> ProcessFrameResult {
    // The status is success when the graph holds no error, so a caller must check for the output
    // as well as the status.
    return {container_->GetCombinedErrors(what), std::nullopt};
  };
  mediapipe::Packet gesture;
  if (!gesture_poller_->Next(&gesture)) return ended("Failed to get gesture output");
  mediapipe::Packet brb;
  bool brb_taken = false;
  // Next would block until a packet comes or the graph ends, and a frame need not have a flag. One
  // that arrives after this check stays queued for a later call.
  if (brb_poller_->QueueSize() > 0) {
    if (!brb_poller_->Next(&brb)) return ended("Failed to get BRB output");
    brb_taken = true;
  }
  mediapipe::Packet composite;
  if (!composite_poller_->Next(&composite)) return ended("Failed to get image output");
  mediapipe::Packet mask;
  if (!mask_poller_->Next(&mask)) return ended("Failed to get mask output");

  const std::int64_t composite_timestamp = composite.Timestamp().Value();
  // Done after the pollers are read, so that a missing entry leaves no gesture, image or mask of
  // this frame queued for the next call.
  const GraphTrackingResult tracked = trackers_.finish_tracking(TrackerChannel::Stream_0_Comp, composite_timestamp);
  if (tracked.error) {
    return {VelmoraResult::failure(tracking_error_text(composite_timestamp, tracked.error)), std::nullopt};
  }

  BlockingOutput output;
  if (!composite.IsEmpty()) {
    // Copies of their own, with padded rows made contiguous.
    SolutionImage shared = effects_solution_internal::image_from_frame_packet(composite, false);
    const std::optional<std::uint64_t> size = shared.details.num_elems();
    output.composite.details = shared.details;
    // When the size cannot be told, the image keeps its details but has no pixels.
    if (size && shared.data) {
      output.composite.data =
          std::shared_ptr<unsigned char>(new unsigned char[*size], std::default_delete<unsigned char[]>());
      std::memcpy(output.composite.data.get(), shared.data.get(), *size);
    }
    // Has to follow the copying of the details, which would overwrite the stamp.
    stamp(output.composite, tracked, 0);
  }
  if (!gesture.IsEmpty()) output.gesture = gesture.Get<std::string>();
  if (brb_taken && !brb.IsEmpty()) output.brb = brb.Get<bool>();
  if (!mask.IsEmpty()) {
    const auto& mask_frame = mask.Get<mediapipe::ImageFrame>();
    const std::size_t stride = static_cast<std::size_t>(mask_frame.WidthStep());
    const std::size_t rows = static_cast<std::size_t>(mask_frame.Height());
    // Counts one byte per pixel.
    const std::size_t row = static_cast<std::size_t>(mask_frame.Width());
    output.mask.details.width = static_cast<std::uint64_t>(mask_frame.Width());
    output.mask.details.height = rows;
    output.mask.details.format = ImageFormat::Mask;
    // For width 1000, stride 1024 and 2 rows this is 2048 bytes: the rows go to 0 and 1000, and
    // the last 48 bytes stay zero.
    output.mask.data =
        std::shared_ptr<unsigned char>(new unsigned char[stride * rows](), std::default_delete<unsigned char[]>());
    // The first width bytes of every row, packed: readers take the mask as
    // width x height bytes.
    for (std::size_t y = 0; y < rows; ++y) {
      std::memcpy(output.mask.data.get() + y * row, mask_frame.PixelData() + y * stride, row);
    }
  }
  return {VelmoraResult::success(), std::move(output)};
}

}  // namespace velmora
