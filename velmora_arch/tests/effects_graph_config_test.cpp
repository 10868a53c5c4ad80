// The embedded effects graph and its subgraphs as parsed configurations:
// streams, nodes in order, back edges, handlers, switch contents and options.
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "calculators/trv_vp/vp_colorspace_convert_calculator.pb.h"
#include "calculators/trv_vp/vp_downsample_calculator.pb.h"
#include "calculators/velmora/bgfx_texture_upload_calc.pb.h"
#include "calculators/velmora/velmora_flow_control_calc.pb.h"
#include "calculators/zrk/zrk-model-settings.pb.h"
#include "deps/mediapipe/calculators/core/packet_cloner_calculator.pb.h"
#include "deps/mediapipe/framework/calculator.pb.h"
#include "deps/mediapipe/framework/port/parse_text_proto.h"
#include "deps/mediapipe/framework/stream_handler/sync_set_input_stream_handler.pb.h"
#include "deps/mediapipe/framework/subgraph.h"
#include "deps/mediapipe/framework/tool/switch_container.pb.h"
#include "deps/mediapipe/modules/face_geometry/env_generator_calculator.pb.h"
#include "deps/mediapipe/modules/face_geometry/geometry_pipeline_calculator.pb.h"
#include "velmora_arch/effects_graph.h"
#include "velmora_arch/graph_streams.h"

namespace {

using mediapipe::CalculatorGraphConfig;
using mediapipe::internal::SubgraphRegistry;
using Node = CalculatorGraphConfig::Node;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Joins with a bare comma; a comma is put in only once `out` holds something, so an empty list
// gives an empty string.
std::string join(const google::protobuf::RepeatedPtrField<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ",") + item;
  return out;
}

// "calculator|name|inputs|outputs" (side packets after a ';').
std::string node_line(const Node& node) {
  // A node without a name leaves its field empty, which shows as two bars in a row, as in
  // "MakePairCalculator||overload,inference_overload|overload_pair".
  std::string line = node.calculator() + "|" + node.name() + "|" + join(node.input_stream());
  // The ';' is written only when there are side packets. A node with nothing but an output side
  // packet therefore ends in "||;ENVIRONMENT:face_geometry_environment", with both stream lists
  // empty.
  if (node.input_side_packet_size() > 0) line += ";" + join(node.input_side_packet());
  line += "|" + join(node.output_stream());
  if (node.output_side_packet_size() > 0) line += ";" + join(node.output_side_packet());
  return line;
}

// Keeps the order of the configuration, so comparing the result with a list checks the nodes'
// order and number as well as their wiring.
std::vector<std::string> node_lines(const CalculatorGraphConfig& config) {
  std::vector<std::string> lines;
  for (const Node& node : config.node()) lines.push_back(node_line(node));
  return lines;
}

// "calculator/name: tag_index,..." for every node with back edges.
std::vector<std::string> back_edges(const CalculatorGraphConfig& config) {
  std::vector<std::string> edges;
  for (const Node& node : config.node()) {
    for (const auto& info : node.input_stream_info()) {
      // A back edge marks an input whose stream comes from a node further along the loop.
      // MediaPipe needs the mark to accept the cycle, so a lost one would make the graph invalid.
      if (info.back_edge()) edges.push_back(node.calculator() + "/" + node.name() + ":" + info.tag_index());
    }
  }
  return edges;
}

// "calculator/name handler [set;set]" for every node that names a handler.
std::vector<std::string> handlers(const CalculatorGraphConfig& config) {
  std::vector<std::string> out;
  for (const Node& node : config.node()) {
    // Nodes that leave the handler to the default are passed over, so an exact match on the result
    // also proves that no further node names one.
    if (!node.has_input_stream_handler()) continue;
    std::string line = node.calculator() + "/" + node.name() + " " + node.input_stream_handler().input_stream_handler();
    const auto& options = node.input_stream_handler().options();
    // Without this extension the line ends after the handler's name, as it does for
    // ImmediateInputStreamHandler.
    if (options.HasExtension(mediapipe::SyncSetInputStreamHandlerOptions::ext)) {
      std::string sets;
      for (const auto& set : options.GetExtension(mediapipe::SyncSetInputStreamHandlerOptions::ext).sync_set()) {
        // Commas separate the tags within one set and semicolons the sets, so
        // "[CLOCK,VELMORA_CONFIG;LOOPBACK]" reads as two sets, the first with two inputs.
        sets += (sets.empty() ? "" : ";") + join(set.tag_index());
      }
      line += " [" + sets + "]";
    }
    out.push_back(line);
  }
  return out;
}

// Parses the embedded text anew on each call. A parse failure is recorded but does not stop the
// test, which then goes on with whatever was filled in.
CalculatorGraphConfig main_graph() {
  CalculatorGraphConfig config;
  EXPECT_TRUE(mediapipe::ParseTextProto(std::string(velmora::effects_graph_text()), &config));
  return config;
}

// The configuration of the subgraph registered as `name`.
CalculatorGraphConfig subgraph(const std::string& name) {
  // Goes through the registry by name, as a graph would, so it also needs the subgraph's
  // registration to be linked into the test program.
  std::unique_ptr<mediapipe::Subgraph> registered = SubgraphRegistry::Create(name);
  if (!registered) {
    ADD_FAILURE() << "no subgraph " << name;
    return CalculatorGraphConfig();
  }
  auto parsed = registered->GetConfig({});
  EXPECT_TRUE(parsed.ok()) << parsed.status();
  // A failed result holds no configuration and must not be dereferenced. The empty one returned
  // instead lets the caller's comparisons fail in the ordinary way.
  return parsed.ok() ? *parsed : CalculatorGraphConfig();
}

// Finds the nth node of a calculator, counted from zero. The result refers into `config`, which
// must therefore be a variable that outlives it and not a temporary.
const Node& node_named(const CalculatorGraphConfig& config, const std::string& calculator, int nth = 0) {
  for (const Node& node : config.node()) {
    // The counter goes down only on a node of the right calculator, because && skips the decrement
    // otherwise. With nth = 1 the first match lowers it to 0 and the second is returned.
    if (node.calculator() == calculator && nth-- == 0) return node;
  }
  ADD_FAILURE() << "no node " << calculator;
  // A static node gives the failure path something valid to refer to; its options read as
  // defaults.
  static const Node none;
  return none;
}

TEST(EffectsGraphConfigTest, MainGraphStreamsAndNodes) {
  const CalculatorGraphConfig config = main_graph();
  // ElementsAre compares order and number too, so a new, removed or moved stream shows up here.
  EXPECT_THAT(config.input_stream(), ElementsAre("input_video", "selected_quality", "velmora_config",
                                                 "background_stream", "background_stream_two"));
  EXPECT_THAT(config.output_stream(),
              ElementsAre("composite_image", "composite_image_two", "gesture_label", "gesture_label_two", "bg_mask",
                          "brb_out", "brb_out_two", "overload_pair"));
  // The graph takes nothing at start-up besides its streams, and it leaves executors and thread
  // count unset, so MediaPipe's defaults apply.
  EXPECT_EQ(config.input_side_packet_size(), 0);
  EXPECT_EQ(config.executor_size(), 0);
  EXPECT_EQ(config.num_threads(), 0);
  // The part of the input list that both effects streams share. It ends in a comma because each
  // node adds its own configuration and background stream, and then skip_inference.
  const std::string stream_inputs =
      "throttled_input,image_bgfx_texture,gesture_tensor,landmark_tensor,input_image_size,mask_bgfx_texture,";
  // Nodes are compared in the order they are declared, which is not the order of the data.
  // InferenceFlowController reads throttled_input_bgra, made much further down by
  // InputImageColorSpaceConverter, which in turn reads the output of GlobalDownsample; MediaPipe
  // connects streams by name.
  EXPECT_THAT(
      node_lines(config),
      ElementsAreArray(std::vector<std::string>{
          "VelmoraConfigStreamingCalculator|StreamVelmoraConfig|CLOCK:input_video,VELMORA_CONFIG:velmora_config|"
          "OUTPUT:cached_config",
          "VelmoraFlowControlCalculator|RenderFlowController|CLOCK:input_video,VELMORA_CONFIG:cached_config,"
          "LOOPBACK:flow_trigger|THROTTLED:throttled_input,OVERLOAD:overload",
          "VelmoraResolutionThrottleCalculator||INPUT:throttled_input,VELMORA_CONFIG:cached_config,OVERLOAD:overload|"
          "SIZE:global_downsample_size",
          "VpDownsampleCalculator|GlobalDownsample|IMAGE_FRAME:throttled_input,SIZE:global_downsample_size|"
          "IMAGE_FRAME:global_downsample_input",
          "VelmoraFlowControlCalculator|InferenceFlowController|CLOCK:throttled_input_bgra,"
          "VELMORA_CONFIG:cached_config,LOOPBACK:inference_flow_trigger|THROTTLED:throttled_inference_input,"
          "OVERLOAD:inference_overload",
          "MakePairCalculator||overload,inference_overload|overload_pair",
          "SettingsChannelSwitchCalculator|SettingsChannel|CLOCK:throttled_input,INPUT:cached_config|"
          "STREAM_ONE:stream_one_config,STREAM_TWO:stream_two_config",
          "VpDownsampleCalculator||IMAGE_FRAME:throttled_inference_input|IMAGE:scaled_input",
          "VelmoraInferenceSubgraph||VIDEO:scaled_input,QUALITY:selected_quality,VELMORA_CONFIG:cached_config|"
          "LANDMARKS:landmark_tensor,MASK:small_bg_mask,GESTURE:gesture_tensor,SKIP_INFERENCE:skip_inference,"
          "TRIGGER:inference_flow_trigger",
          "EffectsStreamSubgraph|EffectsStreamOne|" + stream_inputs +
              "stream_one_config,warm_background_stream_one,skip_inference|composite_image,gesture_label,brb_out,"
              "flow_trigger_one",
          "EffectsStreamSubgraph|EffectsStreamTwo|" + stream_inputs +
              "stream_two_config,warm_background_stream_two,skip_inference|composite_image_two,gesture_label_two,"
              "brb_out_two,flow_trigger_two",
          "MakePairCalculator|flow_trigger_join|flow_trigger_one,flow_trigger_two|flow_trigger",
          "VpUpsampleCalculator||IMAGE:small_bg_mask,SIZE:input_image_size|IMAGE:bg_mask",
          "ImagePropertiesCalculator||IMAGE:throttled_inference_input|SIZE:input_image_size",
          "VpColorspaceConvertCalculator|InputImageColorSpaceConverter|IMAGE:global_downsample_input|"
          "IMAGE:throttled_input_bgra",
          "BgfxTextureUploadCalculator|InputVideoToBgfxTexture|INPUT_IMAGE:throttled_input_bgra|"
          "OUTPUT_TEXTURE:image_bgfx_texture",
          "BgfxTextureUploadCalculator|MaskToBgfxTexture|INPUT_IMAGE:bg_mask|OUTPUT_TEXTURE:mask_bgfx_texture",
          "VelmoraImageStreamingCalculator|BackgroundImageStreamWarmup|CLOCK:input_video,INPUT:background_stream|"
          "OUTPUT:warm_background_stream_one",
          "VelmoraImageStreamingCalculator|BackgroundImageStreamWarmupTwo|CLOCK:input_video,"
          "INPUT:background_stream_two|OUTPUT:warm_background_stream_two",
      }));
  // Two loops limit the flow. The render controller gets flow_trigger, the pair made from both
  // effects streams, and the inference controller gets inference_flow_trigger from the inference
  // subgraph.
  EXPECT_THAT(back_edges(config), ElementsAre("VelmoraFlowControlCalculator/RenderFlowController:LOOPBACK",
                                              "VelmoraFlowControlCalculator/InferenceFlowController:LOOPBACK"));
  // LOOPBACK has a set of its own, so the signal that work has finished is taken without waiting
  // for CLOCK and VELMORA_CONFIG to reach the same timestamp. In one common set the inputs would
  // hold each other up.
  EXPECT_THAT(handlers(config),
              ElementsAre("VelmoraFlowControlCalculator/RenderFlowController SyncSetInputStreamHandler "
                          "[CLOCK,VELMORA_CONFIG;LOOPBACK]",
                          "VelmoraFlowControlCalculator/InferenceFlowController SyncSetInputStreamHandler "
                          "[CLOCK,VELMORA_CONFIG;LOOPBACK]"));
}

TEST(EffectsGraphConfigTest, MainGraphOptions) {
  const CalculatorGraphConfig config = main_graph();
  // The index follows the order of declaration: RenderFlowController comes first and
  // InferenceFlowController second. Swapping them in the graph would turn the two expectations
  // below around.
  const auto& render_flow = node_named(config, "VelmoraFlowControlCalculator", 0);
  const auto& inference_flow = node_named(config, "VelmoraFlowControlCalculator", 1);
  EXPECT_FALSE(render_flow.options().GetExtension(mediapipe::VelmoraFlowControlCalculatorOptions::ext).inference());
  EXPECT_TRUE(inference_flow.options().GetExtension(mediapipe::VelmoraFlowControlCalculatorOptions::ext).inference());

  // The first downsample node is GlobalDownsample. It has no fixed width because its size arrives
  // at run time on the SIZE input, from the resolution throttle.
  const auto& global = node_named(config, "VpDownsampleCalculator", 0)
                           .options()
                           .GetExtension(mediapipe::VpDownsampleCalculatorOptions::ext);
  EXPECT_EQ(global.scale_mode(), mediapipe::ScaleMode::STRETCH);
  EXPECT_FALSE(global.has_output_width());
  // The second downsample node makes scaled_input for the inference subgraph. It has no SIZE
  // input, so the 256 x 144 must come from its options.
  const auto& small = node_named(config, "VpDownsampleCalculator", 1)
                          .options()
                          .GetExtension(mediapipe::VpDownsampleCalculatorOptions::ext);
  EXPECT_EQ(small.output_width(), 256);
  EXPECT_EQ(small.output_height(), 144);
  EXPECT_EQ(small.scale_mode(), mediapipe::ScaleMode::STRETCH);
  // The upsample node is configured through the downsample calculator's options type. Its 640 x
  // 360 has the same 16:9 shape as the 256 x 144 above, 2.5 times as large each way.
  const auto& up =
      node_named(config, "VpUpsampleCalculator").options().GetExtension(mediapipe::VpDownsampleCalculatorOptions::ext);
  EXPECT_EQ(up.output_width(), 640);
  EXPECT_EQ(up.output_height(), 360);
  EXPECT_EQ(up.scale_mode(), mediapipe::ScaleMode::STRETCH);
  EXPECT_EQ(up.format(), mediapipe::NewImageFormat::gray);
  // Works on the output of GlobalDownsample: planar I420 goes in, and the packed bgra that comes
  // out feeds both the image's texture upload and the inference branch.
  const auto& convert = node_named(config, "VpColorspaceConvertCalculator")
                            .options()
                            .GetExtension(mediapipe::VpColorspaceConvertCalculatorOptions::ext);
  EXPECT_EQ(convert.format_in(), mediapipe::NewImageFormat::I420);
  EXPECT_EQ(convert.format_out(), mediapipe::NewImageFormat::bgra);
  // Index 0 is the upload of the video image and index 1 that of the mask; both must ask for
  // interpolation.
  for (int i = 0; i < 2; ++i) {
    EXPECT_TRUE(node_named(config, "BgfxTextureUploadCalculator", i)
                    .options()
                    .GetExtension(mediapipe::BgfxTextureUploadCalculatorOptions::ext)
                    .interpolation());
  }
}

TEST(EffectsGraphConfigTest, EffectsStreamSubgraph) {
  const CalculatorGraphConfig config = subgraph("EffectsStreamSubgraph");
  // These streams have no tags, so a caller connects them by position and their order is part of
  // the interface. The main graph's second argument, image_bgfx_texture, arrives here as
  // pre_throttled_input_bgra_buffered.
  EXPECT_THAT(config.input_stream(),
              ElementsAre("pre_throttled_input", "pre_throttled_input_bgra_buffered", "pre_gesture_tensor",
                          "pre_landmark_tensor", "pre_input_image_size", "pre_bg_mask_texture", "pre_cached_config",
                          "pre_background_stream", "pre_skip_inference"));
  EXPECT_THAT(config.output_stream(), ElementsAre("composite_image", "gesture_label", "brb_out", "flow_trigger"));
  // Inputs pass two gates. StreamGate lets the "pre_" streams through under their plain names
  // while the stream is enabled, and RenderGate passes what the compositor needs under "render_"
  // names. The flow_trigger then comes from a disabled stream, from disabled rendering or from a
  // finished composite, so a frame that is not drawn can still release the flow controller.
  EXPECT_THAT(
      node_lines(config),
      ElementsAreArray(std::vector<std::string>{
          "EffectsEnabledCalculator||CLOCK:pre_throttled_input,VELMORA_CONFIG:pre_cached_config|"
          "ENABLED:stream_enabled,DISABLED:stream_disabled",
          "EffectsEnabledCalculator||CLOCK:pre_throttled_input,VELMORA_CONFIG:pre_cached_config|"
          "ENABLED:render_enabled,DISABLED:render_disabled",
          "GateCalculator|StreamGate|ALLOW:stream_enabled,pre_throttled_input,pre_throttled_input_bgra_buffered,"
          "pre_gesture_tensor,pre_landmark_tensor,pre_input_image_size,pre_bg_mask_texture,pre_cached_config,"
          "pre_background_stream,pre_skip_inference|throttled_input,throttled_input_bgra_buffered,gesture_tensor,"
          "landmark_tensor,input_image_size,bg_mask_texture,cached_config,background_stream,skip_inference",
          "GateCalculator|RenderGate|ALLOW:render_enabled,throttled_input_bgra_buffered,face_geometries,"
          "bg_mask_texture,brb_out,overlay_reset_event,overlay_video_color_path,overlay_video_alpha_path,"
          "weather_config,background_stream,skip_inference|render_throttled_input_bgra_buffered,"
          "render_face_geometries,render_bg_mask_texture,render_brb_out,render_overlay_reset_event,"
          "render_overlay_video_color_path,render_overlay_video_alpha_path,render_weather_config,"
          "render_background_stream,render_skip_inference",
          "WeatherConfigSwitchCalculator|WeatherFilter|VELMORA_CONFIG:cached_config|VELMORA_CONFIG:weather_config",
          "VelmoraBusinessLogicSubgraph|VelmoraBusinessLogic|throttled_input,gesture_tensor,landmark_tensor,"
          "input_image_size,weather_config|gesture_label,overlay_reset_event,overlay_video_color_path,"
          "overlay_video_alpha_path,brb_out,face_geometries",
          "VelmoraCompositorSubgraph|VelmoraCompositor|render_throttled_input_bgra_buffered,render_face_geometries,"
          "render_bg_mask_texture,render_brb_out,render_overlay_reset_event,render_overlay_video_color_path,"
          "render_overlay_video_alpha_path,render_weather_config,render_background_stream,render_skip_inference|"
          "composite_image_bgra",
          "VpColorspaceConvertCalculator|OutputImageColorSpaceConverter|IMAGE:composite_image_bgra|"
          "IMAGE:composite_image",
          "PacketPresenceCalculator|composition_finish_check|PACKET:composite_image|PRESENCE:composite_finished",
          "GateCalculator|composition_finish_gate|ALLOW:render_enabled,composite_finished|frame_composite_finished",
          "ImmediateMuxCalculator|flow_trigger_merge|stream_disabled,render_disabled,frame_composite_finished|"
          "flow_trigger",
      }));
  // There is no loop inside this subgraph; the main graph closes it by joining the flow_trigger of
  // both streams and leading the pair back to RenderFlowController.
  EXPECT_THAT(back_edges(config), ElementsAre());
  // The immediate handler lets the merge act on whichever of its three inputs arrives. The default
  // handler would first wait until the timestamp was settled on all of them.
  EXPECT_THAT(handlers(config), ElementsAre("ImmediateMuxCalculator/flow_trigger_merge ImmediateInputStreamHandler"));
  // The output converter has its options with no field set: no target format.
  const auto& out = node_named(config, "VpColorspaceConvertCalculator").options();
  // Has to come before the field checks: GetExtension gives a default message when the extension
  // is absent, and both has_ checks would pass on that as well.
  ASSERT_TRUE(out.HasExtension(mediapipe::VpColorspaceConvertCalculatorOptions::ext));
  const auto& convert = out.GetExtension(mediapipe::VpColorspaceConvertCalculatorOptions::ext);
  EXPECT_FALSE(convert.has_format_in());
  EXPECT_FALSE(convert.has_format_out());
}

TEST(EffectsGraphConfigTest, BusinessLogicSubgraph) {
  // The part of an effects stream that turns tensors into events: landmarks become face geometry
  // and then brb_out, while gestures become a label and then the overlay's reset and paths.
  const CalculatorGraphConfig config = subgraph("VelmoraBusinessLogicSubgraph");
  // Matched by position, like the inputs of the surrounding subgraph. Its fifth argument there is
  // weather_config, so what is called velmora_config in here is the output of WeatherFilter.
  EXPECT_THAT(config.input_stream(), ElementsAre("throttled_input", "gesture_tensor", "landmark_tensor",
                                                 "input_image_size", "velmora_config"));
  EXPECT_THAT(config.output_stream(), ElementsAre("gesture_label", "overlay_reset_event", "overlay_video_color_path",
                                                  "overlay_video_alpha_path", "brb_out", "face_geometries"));
  // FaceGeometryEnv passes its result on as a side packet, which the pipeline has before the first
  // frame. AnnotationCloner repeats the latest gesture label on each throttled_input packet, so
  // the overlay trigger has a label even at timestamps where no new one was produced.
  EXPECT_THAT(
      node_lines(config),
      ElementsAreArray(std::vector<std::string>{
          "KeypointsCalculator|KeypointsRenderer|INPUT_TENSOR:landmark_tensor|FACES_DATA:faces_out",
          "FaceGeometryEnvGeneratorCalculator|FaceGeometryEnv||;ENVIRONMENT:face_geometry_environment",
          "FaceGeometryPipelineCalculator|FaceGeometryPipeline|MULTI_FACE_LANDMARKS:faces_out,"
          "IMAGE_SIZE:input_image_size;ENVIRONMENT:face_geometry_environment|MULTI_FACE_GEOMETRY:face_geometries",
          "GesturesCalculator|GesturesLabeler|INPUT_TENSOR:gesture_tensor,VELMORA_CONFIG:velmora_config|"
          "LABEL:gesture_label",
          "BRBCalculator|BRBProcessor|MULTI_FACE_GEOMETRY:face_geometries,VELMORA_CONFIG:velmora_config|"
          "BRB_TOGGLE:brb_out",
          "PacketClonerCalculator|AnnotationCloner|TICK:throttled_input,gesture_label|cloned_gesture_label",
          "OverlayEventTriggerCalculator|OverlayResetTrigger|CLOCK:throttled_input,GESTURE:cloned_gesture_label,"
          "VELMORA_CONFIG:velmora_config|RESET:overlay_reset_event,COLOR_PATH:overlay_video_color_path,"
          "ALPHA_PATH:overlay_video_alpha_path",
      }));
  const Node& env = node_named(config, "FaceGeometryEnvGeneratorCalculator");
  // These options are stored in node_options as an Any message, not as an extension of options(),
  // so they have to be unpacked. The ASSERT keeps node_options(0) from being read on an empty
  // list.
  ASSERT_EQ(env.node_options_size(), 1);
  mediapipe::FaceGeometryEnvGeneratorCalculatorOptions env_options;
  ASSERT_TRUE(env.node_options(0).UnpackTo(&env_options));
  // The face geometry depends on this origin and camera: a wrong corner would flip the vertical
  // axis, and another field of view would change the estimated depth.
  EXPECT_EQ(env_options.environment().origin_point_location(), mediapipe::face_geometry::TOP_LEFT_CORNER);
  EXPECT_FLOAT_EQ(env_options.environment().perspective_camera().vertical_fov_degrees(), 63.0f);
  EXPECT_FLOAT_EQ(env_options.environment().perspective_camera().near(), 1.0f);
  EXPECT_FLOAT_EQ(env_options.environment().perspective_camera().far(), 10000.0f);
  EXPECT_EQ(node_named(config, "FaceGeometryPipelineCalculator")
                .options()
                .GetExtension(mediapipe::FaceGeometryPipelineCalculatorOptions::ext)
                .metadata_path(),
            "face_geometry/data/geometry_pipeline_metadata_landmarks.binarypb");
  // With this set the cloner drops ticks until a gesture label has arrived for the first time;
  // from then on it repeats the latest one.
  EXPECT_TRUE(node_named(config, "PacketClonerCalculator")
                  .options()
                  .GetExtension(mediapipe::PacketClonerCalculatorOptions::ext)
                  .output_only_when_all_inputs_received());
}

TEST(EffectsGraphConfigTest, CompositorSubgraph) {
  const CalculatorGraphConfig config = subgraph("VelmoraCompositorSubgraph");
  // Again matched by position: the caller's render_throttled_input_bgra_buffered is
  // image_bgfx_texture here, and its render_weather_config is velmora_config.
  EXPECT_THAT(config.input_stream(),
              ElementsAre("image_bgfx_texture", "face_geometries", "mask_bgfx_texture", "brb_out",
                          "overlay_reset_event", "overlay_video_color_path", "overlay_video_alpha_path",
                          "velmora_config", "background_stream", "skip_inference"));
  EXPECT_THAT(config.output_stream(), ElementsAre("composite_image"));
  // The image texture sets the pace: as clock_packet it drives the file readers, and as TICK it
  // makes CompositorCloner repeat the latest mask, background and overlays, so slower sources
  // still have a packet for each image. The background comes from a still image, a video or
  // background_stream, merged into one stream. The colour and alpha overlay nodes share their
  // names and differ only in their streams.
  EXPECT_THAT(
      node_lines(config),
      ElementsAreArray(std::vector<std::string>{
          "PassThroughCalculator|PacketAliaser|image_bgfx_texture|clock_packet",
          "VpVideoToImageFrameCalculator|OverlayVideoToImageFrame|CLOCK:clock_packet,PATH:overlay_video_color_path,"
          "RESET:overlay_reset_event|OUTPUT_IMAGE:overlay_image_color",
          "VpVideoToImageFrameCalculator|OverlayVideoToImageFrame|CLOCK:clock_packet,PATH:overlay_video_alpha_path,"
          "RESET:overlay_reset_event|OUTPUT_IMAGE:overlay_image_alpha",
          "BgfxTextureUploadCalculator|OverlayToBgfxTexture|INPUT_IMAGE:overlay_image_color|"
          "OUTPUT_TEXTURE:overlay_color_bgfx_texture",
          "BgfxTextureUploadCalculator|OverlayToBgfxTexture|INPUT_IMAGE:overlay_image_alpha|"
          "OUTPUT_TEXTURE:overlay_alpha_bgfx_texture",
          "VelmoraPathExtractCalculator|GetBackgroundVideoPath|CLOCK:clock_packet,VELMORA_CONFIG:velmora_config|"
          "PATH:background_path",
          "VelmoraImageVideoSelectCalculator|GetBackgroundSelect|PATH:background_path|SELECT:background_select",
          "VpVideoToImageFrameCalculator|BackgroundVideoToImageFrame|SELECT:background_select,CLOCK:clock_packet,"
          "PATH:background_path|OUTPUT_IMAGE:background_video_frame",
          "VpFileToImageFrameCalculator|BackgroundImageToImageFrame|SELECT:background_select,CLOCK:clock_packet,"
          "PATH:background_path|OUTPUT_IMAGE:background_image_frame",
          "MergeCalculator|BackgroundSourceSwitch|background_image_frame,background_video_frame,background_stream|"
          "background_image",
          "BgfxTextureUploadCalculator|BackgroundToBgfxTexture|INPUT_IMAGE:background_image|"
          "OUTPUT_TEXTURE:background_bgfx_texture",
          "PacketClonerCalculator|CompositorCloner|TICK:image_bgfx_texture,mask_bgfx_texture,"
          "background_bgfx_texture,overlay_color_bgfx_texture,overlay_alpha_bgfx_texture,brb_out,face_geometries,"
          "skip_inference|cloned_mask_bgfx_texture,cloned_background_bgfx_texture,cloned_overlay_color_bgfx_texture,"
          "cloned_overlay_alpha_bgfx_texture,cloned_brb_out,cloned_face_geometries,cloned_skip_inference",
          "CompositorSelectCalculator||CLOCK:image_bgfx_texture,VELMORA_CONFIG:velmora_config|"
          "SELECTED_COMPOSITOR:selected_compositor,REBUILD_COMPOSITOR:rebuild_compositor",
          "SwitchContainer|VelmoraCompositor|SELECT:selected_compositor,IMAGE_TEXTURE:image_bgfx_texture,"
          "MASK_TEXTURE:cloned_mask_bgfx_texture,BRB_TOGGLE:cloned_brb_out,"
          "MULTI_FACE_GEOMETRY:cloned_face_geometries,BACKGROUND_TEXTURE:cloned_background_bgfx_texture,"
          "OVERLAY_COLOR_TEXTURE:cloned_overlay_color_bgfx_texture,"
          "OVERLAY_ALPHA_TEXTURE:cloned_overlay_alpha_bgfx_texture,VELMORA_CONFIG:velmora_config,"
          "REBUILD:rebuild_compositor,SKIP_INFERENCE:cloned_skip_inference|OUTPUT_IMAGE:composite_image",
      }));
  mediapipe::SwitchContainerOptions options;
  const Node& sw = node_named(config, "SwitchContainer");
  // ASSERT and not EXPECT, since the next line reads element 0 and everything after it depends on
  // the unpacked options.
  ASSERT_EQ(sw.node_options_size(), 1);
  ASSERT_TRUE(sw.node_options(0).UnpackTo(&options));
  // SwitchContainer selects by index, so the order counts: 0 is gpu_render and 1 is cpu_render.
  // Exchanging the two entries would exchange the renderers while the wiring checked above stayed
  // the same.
  ASSERT_EQ(options.contained_node_size(), 2);
  EXPECT_EQ(options.contained_node(0).name(), "gpu_render");
  EXPECT_EQ(options.contained_node(0).calculator(), "VelmoraEffectsCompositorCalculator");
  EXPECT_EQ(options.contained_node(1).name(), "cpu_render");
  EXPECT_EQ(options.contained_node(1).calculator(), "VpCompositorCalculator");
}

TEST(EffectsGraphConfigTest, InferenceSubgraph) {
  const CalculatorGraphConfig config = subgraph("VelmoraInferenceSubgraph");
  // Unlike the other subgraphs this one has tags, so a caller connects by tag and may use stream
  // names of its own: the main graph passes scaled_input as VIDEO, which is called throttled_input
  // in here.
  EXPECT_THAT(config.input_stream(),
              ElementsAre("VIDEO:throttled_input", "QUALITY:selected_quality", "VELMORA_CONFIG:velmora_config"));
  EXPECT_THAT(config.output_stream(), ElementsAre("LANDMARKS:landmark_tensor", "MASK:bg_mask", "GESTURE:gesture_tensor",
                                                  "SKIP_INFERENCE:skip_inference", "TRIGGER:flow_trigger"));
  // SkipDuratonCalc decides between running the network and skipping it. A gate fed with the same
  // stream as condition and as data lets a packet through only when its value is true, so
  // gated_skip_inference appears just for skipped frames. That packet or a finished mask becomes
  // flow_trigger, so either outcome can release the inference controller. TimingCalculator has no
  // output, which is why its line ends in a bar.
  EXPECT_THAT(
      node_lines(config),
      ElementsAreArray(std::vector<std::string>{
          "PreviousLoopbackCalculator|BackgroundSegCache|MAIN:throttled_input,LOOP:scaled_down_mask_image|"
          "PREV_LOOP:previous_bg_mask_image",
          "SkipDuratonCalc||CLOCK:throttled_input,MOTION:motion_tensor,VELMORA_CONFIG:velmora_config|"
          "NEED_INFERENCE:need_inference,SKIP_INFERENCE:skip_inference",
          "GateCalculator|NeedInferenceGate|ALLOW:need_inference,need_inference|gated_need_inference",
          "TimingCalculator|InferenceTiming|gated_need_inference|",
          "SwitchContainer|VelmoraNetwork|VELMORA_CONFIG:velmora_config,SELECT:selected_quality,"
          "IN_IMAGE:throttled_input,IN_PREVIOUS_MASK_IMAGE:previous_bg_mask_image,IN_NEED_INFERENCE:need_inference|"
          "OUT_MASK_IMAGE:bg_mask,OUT_PREV_MASK_IMAGE:scaled_down_mask_image,OUT_KEYPOINTS_TENSOR:landmark_tensor,"
          "OUT_GESTURE_TENSOR:gesture_tensor,OUT_MOTION_TENSOR:motion_tensor",
          "GateCalculator|SkipInferenceGate|ALLOW:skip_inference,skip_inference|gated_skip_inference",
          "PacketPresenceCalculator|inference_finish_check|PACKET:bg_mask|PRESENCE:inference_finished",
          "GateCalculator|inference_finish_gate|ALLOW:need_inference,inference_finished|frame_inference_finished",
          "ImmediateMuxCalculator|flow_trigger_merge|gated_skip_inference,frame_inference_finished|flow_trigger",
      }));
  // Both loops carry results of the network back to its front: the scaled-down mask becomes the
  // previous mask of the next run, and the motion tensor feeds the decision whether to run at all.
  EXPECT_THAT(back_edges(config),
              ElementsAre("PreviousLoopbackCalculator/BackgroundSegCache:LOOP", "SkipDuratonCalc/:MOTION"));
  // MOTION is in a set apart from CLOCK because it is made by the very inference this node decides
  // on. Waiting for the motion of the current frame would block that frame for good. The space
  // after the slash is the node's empty name.
  EXPECT_THAT(handlers(config), ElementsAre("SkipDuratonCalc/ SyncSetInputStreamHandler [CLOCK,VELMORA_CONFIG;MOTION]",
                                            "ImmediateMuxCalculator/flow_trigger_merge ImmediateInputStreamHandler"));

  mediapipe::SwitchContainerOptions options;
  const Node& sw = node_named(config, "SwitchContainer");
  // The quality switch keeps its settings in node_options too, so its contained nodes can be
  // looked at only after unpacking.
  ASSERT_EQ(sw.node_options_size(), 1);
  ASSERT_TRUE(sw.node_options(0).UnpackTo(&options));
  struct Contained {
    const char* name;
    const char* model;
  };
  // The order is the one selected_quality indexes: 0 low, 1 medium, 2 high. The medium and high
  // entries name the same model file.
  const Contained expected[] = {{"LowQuality", "models/velmora/low/model.sentinel"},
                                {"MedQuality", "models/velmora/medium/model.sentinel"},
                                {"HighQuality", "models/velmora/medium/model.sentinel"}};
  // Must stop the test on a mismatch, because the loop below indexes three contained nodes without
  // checking.
  ASSERT_EQ(options.contained_node_size(), 3);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Node& node = options.contained_node(i);
    EXPECT_EQ(node.name(), expected[i].name);
    EXPECT_EQ(node.calculator(), "ZRKInference");
    const auto& zrk = node.options().GetExtension(mediapipe::ZRKInferenceSetting::ext);
    EXPECT_EQ(zrk.model_path(), expected[i].model);
    // The engine is not set in the graph, and the value on the next line is the field's default.
    // Together the two checks notice both an explicit setting and a changed default.
    EXPECT_FALSE(zrk.has_engine_type());
    EXPECT_EQ(zrk.engine_type(), mediapipe::ZRKInferenceSetting::OPENVINO);
    EXPECT_EQ(zrk.device_type(), mediapipe::ZRKInferenceSetting::AUTO);
    EXPECT_TRUE(zrk.init_input_all_zero());
  }
}

// The generated registrations: each subgraph under its class name, a fresh
// configuration of its own file on every GetConfig, a new object per Create.
TEST(EffectsGraphConfigTest, EverySubgraphIsRegisteredAndParsesAfresh) {
  for (const std::string name : {"EffectsStreamSubgraph", "VelmoraBusinessLogicSubgraph", "VelmoraCompositorSubgraph",
                                 "VelmoraInferenceSubgraph"}) {
    SCOPED_TRACE(name);
    std::unique_ptr<mediapipe::Subgraph> registered = SubgraphRegistry::Create(name);
    ASSERT_NE(registered, nullptr);
    // The second object lives until the end of this statement, so both exist at once and different
    // pointers really mean different objects.
    EXPECT_NE(SubgraphRegistry::Create(name), registered);
    auto first = registered->GetConfig({});
    auto second = registered->GetConfig({});
    // Both results are dereferenced below, which is allowed only when they hold a configuration.
    ASSERT_TRUE(first.ok() && second.ok());
    // The text of a subgraph names its own type; it has to agree with the name it is registered
    // under, or a registration would be serving another subgraph's text.
    EXPECT_EQ(first->type(), name);
    EXPECT_GT(first->node_size(), 0);
    // Equal bytes show that the first call used nothing up and that repeated calls parse the same
    // text.
    EXPECT_EQ(first->SerializeAsString(), second->SerializeAsString());
    EXPECT_NE(&*first, &*second);
  }
}

TEST(EffectsGraphConfigTest, SubgraphWhoseTextDoesNotParseRefusesEveryGetConfig) {
  std::unique_ptr<mediapipe::Subgraph> registered = SubgraphRegistry::Create("UnparsableTestSubgraph");
  ASSERT_NE(registered, nullptr);
  // Asks twice, so that a first failure cannot leave something behind that makes the second call
  // succeed.
  for (int call = 0; call < 2; ++call) {
    auto parsed = registered->GetConfig({});
    // Stops here if parsing succeeded, since the code and message below belong to an error status.
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.status().code(), absl::StatusCode::kInternal);
    EXPECT_EQ(parsed.status().message(), "Could not parse subgraph.");
  }
}

// The C++ side's names are the ones the main graph declares, in its order.
TEST(EffectsGraphConfigTest, StreamConstantsAreTheMainGraphsStreams) {
  const CalculatorGraphConfig config = main_graph();
  // The constants are compared with the parsed graph, order and number included, so a stream
  // added, renamed or moved on one side alone fails here.
  EXPECT_THAT(config.input_stream(), ElementsAreArray(velmora::graph_streams::kInputs));
  // Outputs are held to the same rule, so code that goes through kOutputs by index meets the
  // streams in the order the graph declares them.
  EXPECT_THAT(config.output_stream(), ElementsAreArray(velmora::graph_streams::kOutputs));
}

}  // namespace
