/*
 * Owns the MediaPipe graph and the settings record, and puts packets into the graph. Initialize
 * makes both, Start runs the graph and sends it the record, and Stop closes the inputs and waits
 * for the end. Setters change the record, and update_graph_with_new_settings sends a copy of it as
 * a packet, so calculators do not share the record with them. Frames, settings, quality and
 * backgrounds all go through AddPacketToInputStream, which gives them strictly rising times.
 * mutex_ covers that stamping and the running flag, not the record.
 */
#include "velmora_arch/graph_container.h"

#include <chrono>
#include <climits>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <utility>

#include <google/protobuf/io/tokenizer.h>
#include <google/protobuf/text_format.h>
#include <nlohmann/json.hpp>

#include "platform/checked_parse.h"
#include "deps/mediapipe/framework/calculator_graph.h"
#include "deps/mediapipe/framework/formats/image_frame.h"
#include "deps/mediapipe/framework/port/logging.h"
#include "deps/mediapipe/util/resource_util.h"
#include "platform/clock.h"
#include "velmora_arch/bg_decoder.h"
#include "velmora_arch/effects_graph.h"
#include "velmora_arch/graph_streams.h"
#include "velmora_effects/src/resource_path.h"
#include "velmora_effects/src/static_tables.h"

namespace velmora {

namespace {

std::error_code invalid_argument() { return std::make_error_code(std::errc::invalid_argument); }

// Gives a status without a message some text, so that a failure is not reported blank.
std::string status_text(const absl::Status& status) {
  return status.message().empty() ? std::string("Unknown error") : std::string(status.message());
}

VelmoraResult failure(const absl::Status& status) { return VelmoraResult::failure(status_text(status)); }

// Cut to whole microseconds, so two calls close together can return the same number;
// AddPacketToInputStream allows for that.
std::int64_t steady_now_us(const platform::Clock& clock) {
  return std::chrono::duration_cast<std::chrono::microseconds>(clock.steady_now().time_since_epoch()).count();
}

// Loads a file for the graph's calculators. An absolute path is used as it is, a relative one is
// looked up among the effects resources.
absl::Status read_resource(const std::string& path, std::string* output) {
  if (path.empty()) return absl::InvalidArgumentError("Empty path supplied");
  const std::string resolved =
      std::filesystem::path(path).is_absolute() ? path : effects::get_resource_path(path, true);
  std::ifstream file(resolved, std::ios::binary);
  if (!file) return absl::InvalidArgumentError("Can't open file: " + resolved);
  output->assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (file.bad()) return absl::InvalidArgumentError("Can't open file: " + resolved);
  return absl::OkStatus();
}

// Collects the text-format parser's complaints, so that a graph that does
// not parse is reported with them instead of being run half-read.
class ParseErrors : public google::protobuf::io::ErrorCollector {
 public:
  void AddError(int line, google::protobuf::io::ColumnNumber column, const std::string& message) override {
    if (!text.empty()) text += "; ";
    text += "line " + std::to_string(line + 1) + ", column " + std::to_string(column + 1) + ": " + message;
  }
  std::string text;
};

}  // namespace

GraphContainer::GraphContainer(const platform::Clock& clock)
    : last_timestamp_us_(steady_now_us(clock)), bg_decoder_(create_bg_decoder()), clock_(&clock) {}

GraphContainer::~GraphContainer() = default;

// Null brings back the real clock. The last timestamp is kept, so under a clock that lags behind
// it stamps rise by one per packet until the clock catches up.
void GraphContainer::set_clock_for_testing(const platform::Clock* clock) {
  clock_ = clock != nullptr ? clock : &platform::Clock::real();
}

VelmoraResult GraphContainer::Initialize() { return Initialize(effects_graph_text()); }

VelmoraResult GraphContainer::Initialize(std::string_view graph_text) {
  // This hook is global to the process, and it must be in place before the graph's calculators
  // load their files.
  mediapipe::SetCustomGlobalResourceProvider(read_resource);

  // The record points back weakly, so the two do not keep each other alive. weak_from_this is
  // empty until a shared_ptr owns the container, so this cannot move into the constructor.
  config_ = std::make_unique<VelmoraConfig>(std::weak_ptr<settings::VelmoraSettings>(weak_from_this()));
  gesture_mode_.store(config_->gesture_mode);

  // Parsed into a local first: a text that does not parse leaves the earlier graph as it was.
  mediapipe::CalculatorGraphConfig parsed;
  ParseErrors errors;
  google::protobuf::TextFormat::Parser parser;
  parser.RecordErrorsTo(&errors);
  if (!parser.ParseFromString(std::string(graph_text), &parsed)) {
    const std::string message =
        "graph configuration does not parse: " + (errors.text.empty() ? std::string("Unknown error") : errors.text);
    LOG(ERROR) << "error: " << message;
    return VelmoraResult::failure(message);
  }
  graph_config_ = std::move(parsed);

  std::unique_ptr<mediapipe::CalculatorGraph> previous;
  {
    // A previous graph may still run: insertions are dropped until the new
    // one starts. It is destroyed outside the lock, since its callbacks may
    // be inserting.
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    previous = std::exchange(graph_, std::make_unique<mediapipe::CalculatorGraph>());
  }
  // Ends the old graph before the new one is initialised, not at the end of the method.
  previous.reset();
  const absl::Status status = graph_->Initialize(graph_config_, {});
  if (!status.ok()) {
    LOG(ERROR) << "error: " << status.ToString();
    return failure(status);
  }
  return VelmoraResult::success();
}

VelmoraResult GraphContainer::Start() {
  if (!graph_) {
    const absl::Status status = absl::FailedPreconditionError("the graph is not initialised");
    LOG(ERROR) << "error: " << status.ToString();
    return failure(status);
  }
  // Observers and pollers have to be attached by now.
  const absl::Status status = graph_->StartRun({}, {});
  if (!status.ok()) {
    LOG(ERROR) << "error: " << status.ToString();
    return failure(status);
  }
  {
    // Set once the run has started and before the settings are pushed, since packets are dropped
    // while it is false. The lock must be released before the push, which takes it again.
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = true;
  }
  // Settings made before Start reach the graph here, because their own pushes were dropped.
  const std::error_code pushed = update_graph_with_new_settings();
  if (pushed) return VelmoraResult::failure(pushed.message());
  return VelmoraResult::success();
}

void GraphContainer::Stop() {
  // Makes a repeated call harmless, such as a solution's destructor after an explicit Stop.
  if (!graph_ || graph_->GraphInputStreamsClosed()) return;
  // Held while the graph drains: insertions from other threads wait, then find running_ false and
  // are dropped.
  std::lock_guard<std::mutex> lock(mutex_);
  (void)graph_->CloseAllInputStreams();
  (void)graph_->WaitUntilDone();
  running_ = false;
}

VelmoraResult GraphContainer::AddPacketToInputStream(const std::string& stream_name, mediapipe::Packet packet,
                                                     std::int64_t* timestamp_out) {
  return AddPacketToInputStream(stream_name, std::move(packet), timestamp_out, {});
}

// Stamps and inserts under one lock, so that packets from several threads enter in the order of
// their stamps. MediaPipe refuses a packet whose time is not above the last one on its stream.
VelmoraResult GraphContainer::AddPacketToInputStream(const std::string& stream_name, mediapipe::Packet packet,
                                                     std::int64_t* timestamp_out,
                                                     const std::function<void(std::int64_t)>& on_stamped) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A drop counts as success, so setters work before Start and after Stop. Here timestamp_out
  // stays untouched and on_stamped is not called.
  if (!running_ || !graph_) {
    LOG(WARNING) << "Dropping packet to input stream '" << stream_name << "' because the graph is no longer running";
    return VelmoraResult::success();
  }
  const std::int64_t now = steady_now_us(*clock_);
  // With the last stamp at 1000, a clock reading of 1000 gives 1001, a second reading of 1000
  // gives 1002, and a reading of 1500 gives 1500.
  if (now > last_timestamp_us_) {
    last_timestamp_us_ = now;
  } else {
    ++last_timestamp_us_;
  }
  if (timestamp_out != nullptr) *timestamp_out = last_timestamp_us_;
  // Runs with mutex_ held, so it must not insert a packet itself: that would deadlock.
  if (on_stamped) on_stamped(last_timestamp_us_);
  const absl::Status status =
      graph_->AddPacketToInputStream(stream_name, std::move(packet).At(mediapipe::Timestamp(last_timestamp_us_)));
  // A refused packet has still used up its stamp, and on_stamped has already run for it.
  if (!status.ok()) {
    LOG(ERROR) << "error: " << status.ToString();
    return failure(status);
  }
  return VelmoraResult::success();
}

// Works between Initialize and Start. With false the callback hears of packets only, not of
// advances in the stream's time bound.
VelmoraResult GraphContainer::observe_output_stream(const std::string& stream_name,
                                                    std::function<absl::Status(const mediapipe::Packet&)> callback) {
  absl::Status status = graph_ ? graph_->ObserveOutputStream(stream_name, std::move(callback), false)
                               : absl::FailedPreconditionError("the graph is not initialised");
  if (!status.ok()) {
    LOG(ERROR) << "error: " << status.ToString();
    return failure(status);
  }
  return VelmoraResult::success();
}

// Success means that the graph has no errors or that there is no graph.
VelmoraResult GraphContainer::GetCombinedErrors(const std::string& prefix) {
  absl::Status status;
  if (graph_ && graph_->GetCombinedErrors(prefix, &status)) return failure(status);
  return VelmoraResult::success();
}

// Sends the whole record, then the model quality on its own stream. The packet gets a copy because
// calculators read it while setters may change the record.
std::error_code GraphContainer::update_graph_with_new_settings() {
  // Refreshed before the push, so the gesture observer follows the new mode even if the packet is
  // dropped or refused.
  gesture_mode_.store(config_->gesture_mode);
  auto pushed = std::make_unique<VelmoraConfig>(*config_);
  // The compositor has blur kernels for a few strengths only, and a chain
  // asked for another one is never built: every frame would be skipped. The
  // client asks for more than the strongest (for a missing background file),
  // so the graph gets the nearest strength that exists; the record keeps
  // what was asked for.
  const int weakest = tables::blur_kernel_params.begin()->first;
  const int strongest = tables::blur_kernel_params.rbegin()->first;
  for (EffectsConfig& channel : pushed->effects_config_channels) {
    std::int32_t& strength = channel.preprocess.blur_strength;
    // If the table ran from 1 to 3, a strength of 5 would be sent as 3 and one of 0 as 1, while
    // the record still said 5 or 0. strength refers into the copy, so the record is not touched.
    if (strength >= weakest && strength <= strongest) continue;
    const std::int32_t nearest = strength < weakest ? weakest : strongest;
    LOG(WARNING) << "No blur kernel for strength " << strength << ", using " << nearest;
    strength = nearest;
  }
  mediapipe::Packet packet = mediapipe::Adopt(pushed.release());
  const VelmoraResult result = AddPacketToInputStream(graph_streams::kVelmoraConfig, std::move(packet));
  if (!result.ok()) {
    LOG(ERROR) << "Failed updating graph settings: " << result.text();
    return invalid_argument();
  }
  return set_model_quality(static_cast<std::int32_t>(config_->model_quality));
}

// Frames the image's own pixels without copying; compressed formats are decoded first. The frame's
// deleter holds the image until the graph lets go of it.
std::pair<std::unique_ptr<mediapipe::ImageFrame>, std::error_code> GraphContainer::velmora_image_to_bgra_image_frame(
    std::shared_ptr<Image> image) {
  if (!image || !image->data) {
    LOG(ERROR) << "error: no background image supplied";
    return {nullptr, invalid_argument()};
  }
  std::shared_ptr<Image> bgra;
  // image is moved from in the branches that go on, so the code after the switch may use bgra
  // alone.
  switch (image->details.format) {
    case comms::media::ImageFormat::BGRA:
      bgra = std::move(image);
      break;
    case comms::media::ImageFormat::PNG:
    case comms::media::ImageFormat::JPG:
    case comms::media::ImageFormat::BMP: {
      BGDecodeResult decoded = bg_decoder_->decode_to_bgra(std::move(image));
      if (decoded.error || !decoded.image || !decoded.image->data) {
        LOG(ERROR) << "error: bg image decoding failed";
        return {nullptr, invalid_argument()};
      }
      bgra = std::move(decoded.image);
      break;
    }
    case comms::media::ImageFormat::I420:
      LOG(ERROR) << "error: YUV format not supported for background images.";
      return {nullptr, invalid_argument()};
    default:
      LOG(ERROR) << "error: Unsupported background image format : "
                 << comms::media::image_format_name(image->details.format);
      return {nullptr, invalid_argument()};
  }
  const std::uint64_t width = bgra->details.width;
  const std::uint64_t height = bgra->details.height;
  // The frame's row arithmetic is in int: a size beyond it cannot be framed.
  if (width == 0 || height == 0 || width > INT_MAX / 4 || height > INT_MAX) {
    LOG(ERROR) << "error: background image size " << width << " x " << height << " is not usable";
    return {nullptr, invalid_argument()};
  }
  // Taken in a statement of its own: the call below moves bgra away, and the order in which
  // arguments are evaluated is not fixed.
  unsigned char* pixels = bgra->data.get();
  auto frame = std::make_unique<mediapipe::ImageFrame>(
      mediapipe::ImageFormat::SBGRA, static_cast<int>(width), static_cast<int>(height), static_cast<int>(width * 4),
      pixels, [keep = std::move(bgra)](std::uint8_t*) mutable { keep.reset(); });
  return {std::move(frame), std::error_code()};
}

std::error_code GraphContainer::set_background_image(std::shared_ptr<settings::BackgroundImage> image) {
  // Read before the image is moved into the conversion. A null image passes as stream 0 and is
  // refused there.
  const std::uint16_t stream_id = image ? image->details.stream_id : 0;
  auto [frame, error] = velmora_image_to_bgra_image_frame(std::move(image));
  if (error || !frame) {
    LOG(ERROR) << " - background decoding failed.";
    return error ? error : invalid_argument();
  }
  // Stream 0 feeds the first background input, any other number the second.
  const char* stream = stream_id == 0 ? graph_streams::kBackgroundStream : graph_streams::kBackgroundStreamTwo;
  const VelmoraResult result = AddPacketToInputStream(stream, mediapipe::Adopt(frame.release()));
  if (!result.ok()) {
    LOG(ERROR) << result.text() << " - consider reducing frame rate of background stream";
    return invalid_argument();
  }
  return {};
}

// Stores the value, then pushes the record, which also refreshes the atomic that observers read.
std::error_code GraphContainer::set_gesture_mode(std::int32_t mode) {
  config_->gesture_mode = mode;
  return update_graph_with_new_settings();
}

// Changes the active channel alone, the one chosen through set_effects_stream.
std::error_code GraphContainer::set_vbr_mode(std::int32_t material) {
  config_->active_effects().preprocess.material = static_cast<CompositeMaterial>(material);
  return update_graph_with_new_settings();
}

// The record keeps the level as asked for; a level outside the kernel table is replaced only in
// the copy sent to the graph.
std::error_code GraphContainer::set_blur_strength(std::int32_t level) {
  config_->active_effects().preprocess.blur_strength = level;
  return update_graph_with_new_settings();
}

std::error_code GraphContainer::set_background_path(const std::string& path) {
  config_->active_effects().preprocess.background_path = path;
  return update_graph_with_new_settings();
}

// Both preset loaders end here; operation names the calling one in the log.
std::error_code GraphContainer::read_preset(const std::string& text, const char* operation) {
  parlune::json::ParseOutcome parsed;
  const nlohmann::json document = parlune::json::parse(text, parsed);
  if (parsed.result != parlune::json::ParseResult::kOk) {
    mediapipe::logging_internal::LogMessage(__FILE__, __LINE__, operation, mediapipe::ERROR).stream()
        << "error: " << parsed.message;
    return invalid_argument();
  }
  // Read into a copy so that a preset of the wrong shape changes nothing.
  EffectsConfig preset = config_->active_effects();
  try {
    document.get_to(preset);
  } catch (const nlohmann::json::exception& e) {
    mediapipe::logging_internal::LogMessage(__FILE__, __LINE__, operation, mediapipe::ERROR).stream()
        << "error: " << e.what();
    return invalid_argument();
  }
  // Reached only when the whole preset has been read, so a failure above leaves the record as it
  // was and pushes nothing.
  config_->active_effects() = std::move(preset);
  return update_graph_with_new_settings();
}

std::error_code GraphContainer::load_preset_from_file(const std::string& path) {
  std::string text;
  std::error_code fs_error;
  // The form with an error code does not throw on a path that cannot be resolved. Neither that nor
  // a file that fails to open is reported here: text stays empty and goes to read_preset like any
  // other content.
  const std::filesystem::path absolute = std::filesystem::absolute(path, fs_error);
  if (!fs_error) {
    std::ifstream file(absolute, std::ios::binary);
    if (file) text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  return read_preset(text, "velmora::GraphContainer::load_preset_from_file");
}

std::error_code GraphContainer::load_preset_from_json(const std::string& json_text) {
  return read_preset(json_text, "velmora::GraphContainer::load_preset_from_json");
}

// Needed after changes made through the references from get_config and get_effects_config, which
// send nothing by themselves.
std::error_code GraphContainer::update_effects() { return update_graph_with_new_settings(); }

// Sends the number without storing it in the record, which is where get_model_quality reads.
std::error_code GraphContainer::set_model_quality(std::int32_t quality) {
  const VelmoraResult result =
      AddPacketToInputStream(graph_streams::kSelectedQuality, mediapipe::MakePacket<int>(quality));
  if (!result.ok()) {
    LOG(ERROR) << "error: " << result.text();
    return invalid_argument();
  }
  return {};
}

std::int32_t GraphContainer::get_model_quality() { return static_cast<std::int32_t>(config_->model_quality); }

// Stored only; it reaches the graph with the next push of the settings.
std::error_code GraphContainer::set_skip_frame(std::int32_t skip) {
  config_->skip_inference.skip_static_frame = skip;
  return {};
}

// Held once for the whole record, not per channel, like the rates and devices set below.
std::error_code GraphContainer::set_mask_buffer(std::int32_t mask_buffer) {
  config_->mask_buffer = mask_buffer;
  return update_graph_with_new_settings();
}

std::error_code GraphContainer::set_inference_fps(float fps) {
  config_->inference_fps = fps;
  return update_graph_with_new_settings();
}

std::error_code GraphContainer::set_render_fps(float fps) {
  config_->render_fps = fps;
  return update_graph_with_new_settings();
}

std::error_code GraphContainer::set_zrk_device(std::int32_t device) {
  config_->zrk_device = device;
  return update_graph_with_new_settings();
}

std::error_code GraphContainer::set_render_device(std::int32_t device) {
  config_->render_device = device;
  return update_graph_with_new_settings();
}

// Refers into the record, so it must not be kept across Initialize, which replaces the record.
EffectsConfig& GraphContainer::get_effects_config() { return config_->active_effects(); }

// The check comes first, since the number picks a channel. With two channels, 0 and 1 pass and 2
// is refused.
std::error_code GraphContainer::set_effects_stream(std::uint16_t channel) {
  if (channel >= config_->effects_config_channels.size()) return comms::errc::velmora_errc::kStreamOutOfRange;
  config_->set_active_effects_config(channel);
  return update_graph_with_new_settings();
}

// Addresses the channel by its number and leaves the active one as it is.
std::error_code GraphContainer::enable_effect_stream(std::uint16_t stream_id, bool enabled) {
  if (stream_id >= config_->effects_config_channels.size()) return comms::errc::velmora_errc::kStreamOutOfRange;
  config_->effects_for_stream(stream_id).enabled = enabled;
  return update_graph_with_new_settings();
}

// Sets the flag in the channel's render part, apart from the one that enable_effect_stream sets.
std::error_code GraphContainer::enable_render_for_stream(std::uint16_t stream_id, bool enabled) {
  if (stream_id >= config_->effects_config_channels.size()) return comms::errc::velmora_errc::kStreamOutOfRange;
  config_->effects_for_stream(stream_id).render.enabled = enabled;
  return update_graph_with_new_settings();
}

// When the record refuses the new settings, its error is returned and nothing is pushed.
std::error_code GraphContainer::update_all_settings(const VelmoraConfig& config) {
  if (const std::error_code error = config_->apply_settings(config)) return error;
  return update_graph_with_new_settings();
}

// Reads the record; code on the graph's threads uses the atomic copy instead.
std::int32_t GraphContainer::get_gesture_mode() { return config_->gesture_mode; }

std::int32_t GraphContainer::get_vbr_mode() {
  return static_cast<std::int32_t>(config_->active_effects().preprocess.material);
}

std::int32_t GraphContainer::get_zrk_device() { return config_->zrk_device; }

std::int32_t GraphContainer::get_render_device() { return config_->render_device; }

VelmoraConfig& GraphContainer::get_config() { return *config_; }

}  // namespace velmora
