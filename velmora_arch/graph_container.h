// GraphContainer: the processor's one owner of the effects graph and its
// implementation of the settings interface. Every settings change made on the
// processor side ends as a packet on one of the graph's input streams
// (graph_streams.h):
//
//   "input_video"            camera frames (AddPacketToInputStream)
//   "selected_quality"       int, the inference switch's select index
//   "velmora_config"         a copy of the whole settings record
//   "background_stream"      SBGRA ImageFrame, background of stream 0
//   "background_stream_two"  SBGRA ImageFrame, background of stream 1
//
// Create it with std::make_shared: the settings record keeps a weak link back
// to it. Lifecycle: constructed (no graph) -> Initialize (graph built,
// settings at their defaults) -> Start (running, first settings pushed) ->
// Stop (inputs closed, graph drained). Initialize may be called again and
// replaces the graph and the settings. Destruction does not stop the graph.
//
// Where it departs from the common settings contract: set_model_quality hands
// the value to the graph without storing it in the record, set_skip_frame
// writes without pushing, and set_effects_stream pushes like every setter.
//
// Thread safety: AddPacketToInputStream (and so every push) may be called
// from any thread; one mutex orders the timestamp choice and the insertion,
// so packets enter the graph in timestamp order. The settings operations take
// no lock on the record: callers serialise them (the processor controller's
// task thread). Observer callbacks run on the graph's scheduler threads.
#ifndef VELMORA_ARCH_GRAPH_CONTAINER_H_
#define VELMORA_ARCH_GRAPH_CONTAINER_H_

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "absl/status/status.h"
#include "deps/mediapipe/framework/calculator.pb.h"
#include "deps/mediapipe/framework/packet.h"
#include "platform/clock.h"
#include "velmora/settings/settings.h"
#include "velmora/settings/velmora_settings.h"
#include "velmora_comms/controller/velmora_error.h"
#include "velmora_comms/controller/velmora_packet.h"

class BGDecoder;

namespace mediapipe {
class CalculatorGraph;
class ImageFrame;
}  // namespace mediapipe

namespace velmora {

using comms::VelmoraResult;

class GraphContainer : public settings::VelmoraSettings, public std::enable_shared_from_this<GraphContainer> {
 public:
  using Image = comms::media::BaseImage<unsigned char>;

  // Packet timestamps come from the steady time of `clock`, which outlives
  // the container.
  explicit GraphContainer(const platform::Clock& clock = platform::Clock::real());
  ~GraphContainer() override;
  GraphContainer(const GraphContainer&) = delete;
  GraphContainer& operator=(const GraphContainer&) = delete;

  // Installs the resource provider, resets the settings to their defaults,
  // parses the embedded graph and initialises a new graph with it. A graph
  // text that does not parse is an error carrying the parser's message.
  VelmoraResult Initialize();
  // The same with another graph text in place of the embedded one, for tests
  // and tools that drive the container against a graph of their own.
  VelmoraResult Initialize(std::string_view graph_text);
  // Starts the run, marks the container running and pushes the settings.
  // REQUIRES: a successful Initialize.
  VelmoraResult Start();
  // Closes every graph input and waits until the graph is done; afterwards
  // insertions are dropped. Does nothing when the inputs are closed already.
  void Stop();

  // Stamps `packet` (which has no timestamp) with the next timestamp of the
  // container's one counter and adds it to `stream_name`; writes the stamp to
  // `timestamp_out` when given. While not running the packet is dropped with
  // a warning and the call succeeds.
  VelmoraResult AddPacketToInputStream(const std::string& stream_name, mediapipe::Packet packet,
                                       std::int64_t* timestamp_out = nullptr);
  // The same; `on_stamped` runs with the chosen timestamp under the lock,
  // before the packet enters the graph, so that whatever a result of the
  // packet looks up is recorded before the result can exist. It does not
  // run for a packet dropped because the graph is not running.
  VelmoraResult AddPacketToInputStream(const std::string& stream_name, mediapipe::Packet packet,
                                       std::int64_t* timestamp_out,
                                       const std::function<void(std::int64_t)>& on_stamped);

  // Registers `callback` (absl::Status(const mediapipe::Packet&)) for every
  // packet of the graph output `stream_name`. REQUIRES: after Initialize,
  // before Start.
  template <typename Callback>
  VelmoraResult ObserveOutputStream(const std::string& stream_name, Callback&& callback) {
    return observe_output_stream(
        stream_name, std::function<absl::Status(const mediapipe::Packet&)>(std::forward<Callback>(callback)));
  }

  // Error (with the combined status text) when the graph has failed.
  VelmoraResult GetCombinedErrors(const std::string& prefix);

  // Replaces the clock whose steady time (in microseconds) timestamps come
  // from (not owned; nullptr: the real clock again); for tests. REQUIRES: no
  // concurrent insertion; the clock outlives its use.
  void set_clock_for_testing(const platform::Clock* clock);

  // The graph itself, for pollers; null before Initialize.
  mediapipe::CalculatorGraph* graph() { return graph_.get(); }

  // Pushes a copy of the settings record on "velmora_config", then the
  // record's model quality on "selected_quality".
  std::error_code update_graph_with_new_settings();

  // A BGRA image (the given one, or PNG/JPG/BMP decoded) as an SBGRA frame
  // that borrows the image's pixels and keeps the image alive. I420 and other
  // formats are refused with invalid_argument.
  std::pair<std::unique_ptr<mediapipe::ImageFrame>, std::error_code> velmora_image_to_bgra_image_frame(
      std::shared_ptr<Image> image);

  // settings::VelmoraSettings. REQUIRES: Initialize has run (the record
  // exists from then on). Channel and stream indexes beyond the record's
  // channels are refused with velmora_errc::kStreamOutOfRange; a preset that
  // does not parse or does not fit the schema with invalid_argument.
  std::error_code set_gesture_mode(std::int32_t mode) override;
  std::error_code set_vbr_mode(std::int32_t material) override;
  std::error_code set_blur_strength(std::int32_t level) override;
  std::error_code set_background_image(std::shared_ptr<settings::BackgroundImage> image) override;
  std::error_code set_background_path(const std::string& path) override;
  std::error_code load_preset_from_file(const std::string& path) override;
  std::error_code load_preset_from_json(const std::string& json_text) override;
  std::error_code update_effects() override;
  std::error_code set_model_quality(std::int32_t quality) override;
  std::int32_t get_model_quality() override;
  std::error_code set_skip_frame(std::int32_t skip) override;
  std::error_code set_mask_buffer(std::int32_t mask_buffer) override;
  std::error_code set_inference_fps(float fps) override;
  std::error_code set_render_fps(float fps) override;
  std::error_code set_zrk_device(std::int32_t device) override;
  std::error_code set_render_device(std::int32_t device) override;
  EffectsConfig& get_effects_config() override;
  std::error_code set_effects_stream(std::uint16_t channel) override;
  std::error_code enable_effect_stream(std::uint16_t stream_id, bool enabled) override;
  std::error_code enable_render_for_stream(std::uint16_t stream_id, bool enabled) override;
  std::error_code update_all_settings(const VelmoraConfig& config) override;
  std::int32_t get_gesture_mode() override;
  // The gesture mode of the settings last handed to the graph; safe from any
  // thread (the graph's output callbacks read it while settings change).
  std::int32_t current_gesture_mode() const { return gesture_mode_.load(); }
  std::int32_t get_vbr_mode() override;
  std::int32_t get_zrk_device() override;
  std::int32_t get_render_device() override;
  VelmoraConfig& get_config() override;

 private:
  VelmoraResult observe_output_stream(const std::string& stream_name,
                                      std::function<absl::Status(const mediapipe::Packet&)> callback);
  // Reads one preset document into the active configuration and pushes;
  // `operation` names the caller in the log.
  std::error_code read_preset(const std::string& text, const char* operation);

  // Null until Initialize; its owner link is this container.
  std::unique_ptr<VelmoraConfig> config_;
  mediapipe::CalculatorGraphConfig graph_config_;
  std::unique_ptr<mediapipe::CalculatorGraph> graph_;
  // Guards running_, last_timestamp_us_ and the insertion of packets.
  std::mutex mutex_;
  // Steady-clock microseconds; the last timestamp given to a packet.
  std::int64_t last_timestamp_us_;
  std::unique_ptr<BGDecoder> bg_decoder_;
  bool running_ = false;
  std::atomic<std::int32_t> gesture_mode_{1};
  // Never null; guarded by mutex_ while packets are inserted.
  const platform::Clock* clock_;
};

}  // namespace velmora

#endif  // VELMORA_ARCH_GRAPH_CONTAINER_H_
