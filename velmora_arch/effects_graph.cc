#include "velmora_arch/effects_graph.h"

#include "absl/status/status.h"
#include "deps/mediapipe/framework/port/logging.h"
#include "deps/mediapipe/framework/port/parse_text_proto.h"

namespace velmora {

namespace {

// Two loops close through back edges: the render loop through "flow_trigger"
// and the inference loop through "inference_flow_trigger". A frame leaves the
// render loop once both effects streams have answered it: a disabled stream
// answers at once, an enabled one when its composite settles. Taking the
// first answer instead would let the disabled stream acknowledge every frame
// at once, and admission would queue frames in front of a busy compositor
// rather than refuse them.
constexpr char kEffectsGraph[] = R"pb(
  input_stream: "input_video"
  input_stream: "selected_quality"
  input_stream: "velmora_config"
  input_stream: "background_stream"
  input_stream: "background_stream_two"
  output_stream: "composite_image"
  output_stream: "composite_image_two"
  output_stream: "gesture_label"
  output_stream: "gesture_label_two"
  output_stream: "bg_mask"
  output_stream: "brb_out"
  output_stream: "brb_out_two"
  output_stream: "overload_pair"

  node {
    calculator: "VelmoraConfigStreamingCalculator"
    name: "StreamVelmoraConfig"
    input_stream: "CLOCK:input_video"
    input_stream: "VELMORA_CONFIG:velmora_config"
    output_stream: "OUTPUT:cached_config"
  }
  node {
    calculator: "VelmoraFlowControlCalculator"
    name: "RenderFlowController"
    input_stream: "CLOCK:input_video"
    input_stream: "VELMORA_CONFIG:cached_config"
    input_stream: "LOOPBACK:flow_trigger"
    output_stream: "THROTTLED:throttled_input"
    output_stream: "OVERLOAD:overload"
    input_stream_info { tag_index: "LOOPBACK" back_edge: true }
    input_stream_handler {
      input_stream_handler: "SyncSetInputStreamHandler"
      options {
        [mediapipe.SyncSetInputStreamHandlerOptions.ext] {
          sync_set { tag_index: "CLOCK" tag_index: "VELMORA_CONFIG" }
          sync_set { tag_index: "LOOPBACK" }
        }
      }
    }
  }
  node {
    calculator: "VelmoraResolutionThrottleCalculator"
    input_stream: "INPUT:throttled_input"
    input_stream: "VELMORA_CONFIG:cached_config"
    input_stream: "OVERLOAD:overload"
    output_stream: "SIZE:global_downsample_size"
  }
  node {
    calculator: "VpDownsampleCalculator"
    name: "GlobalDownsample"
    input_stream: "IMAGE_FRAME:throttled_input"
    input_stream: "SIZE:global_downsample_size"
    output_stream: "IMAGE_FRAME:global_downsample_input"
    options {
      [mediapipe.VpDownsampleCalculatorOptions.ext] { scale_mode: STRETCH }
    }
  }
  node {
    calculator: "VelmoraFlowControlCalculator"
    name: "InferenceFlowController"
    input_stream: "CLOCK:throttled_input_bgra"
    input_stream: "VELMORA_CONFIG:cached_config"
    input_stream: "LOOPBACK:inference_flow_trigger"
    output_stream: "THROTTLED:throttled_inference_input"
    output_stream: "OVERLOAD:inference_overload"
    input_stream_info { tag_index: "LOOPBACK" back_edge: true }
    input_stream_handler {
      input_stream_handler: "SyncSetInputStreamHandler"
      options {
        [mediapipe.SyncSetInputStreamHandlerOptions.ext] {
          sync_set { tag_index: "CLOCK" tag_index: "VELMORA_CONFIG" }
          sync_set { tag_index: "LOOPBACK" }
        }
      }
    }
    options {
      [mediapipe.VelmoraFlowControlCalculatorOptions.ext] { inference: true }
    }
  }
  node {
    calculator: "MakePairCalculator"
    input_stream: "overload"
    input_stream: "inference_overload"
    output_stream: "overload_pair"
  }
  node {
    calculator: "SettingsChannelSwitchCalculator"
    name: "SettingsChannel"
    input_stream: "CLOCK:throttled_input"
    input_stream: "INPUT:cached_config"
    output_stream: "STREAM_ONE:stream_one_config"
    output_stream: "STREAM_TWO:stream_two_config"
  }
  node {
    calculator: "VpDownsampleCalculator"
    input_stream: "IMAGE_FRAME:throttled_inference_input"
    output_stream: "IMAGE:scaled_input"
    options {
      [mediapipe.VpDownsampleCalculatorOptions.ext] { output_width: 256 output_height: 144 scale_mode: STRETCH }
    }
  }
  node {
    calculator: "VelmoraInferenceSubgraph"
    input_stream: "VIDEO:scaled_input"
    input_stream: "QUALITY:selected_quality"
    input_stream: "VELMORA_CONFIG:cached_config"
    output_stream: "LANDMARKS:landmark_tensor"
    output_stream: "MASK:small_bg_mask"
    output_stream: "GESTURE:gesture_tensor"
    output_stream: "SKIP_INFERENCE:skip_inference"
    output_stream: "TRIGGER:inference_flow_trigger"
  }
  node {
    calculator: "EffectsStreamSubgraph"
    name: "EffectsStreamOne"
    input_stream: "throttled_input"
    input_stream: "image_bgfx_texture"
    input_stream: "gesture_tensor"
    input_stream: "landmark_tensor"
    input_stream: "input_image_size"
    input_stream: "mask_bgfx_texture"
    input_stream: "stream_one_config"
    input_stream: "warm_background_stream_one"
    input_stream: "skip_inference"
    output_stream: "composite_image"
    output_stream: "gesture_label"
    output_stream: "brb_out"
    output_stream: "flow_trigger_one"
  }
  node {
    calculator: "EffectsStreamSubgraph"
    name: "EffectsStreamTwo"
    input_stream: "throttled_input"
    input_stream: "image_bgfx_texture"
    input_stream: "gesture_tensor"
    input_stream: "landmark_tensor"
    input_stream: "input_image_size"
    input_stream: "mask_bgfx_texture"
    input_stream: "stream_two_config"
    input_stream: "warm_background_stream_two"
    input_stream: "skip_inference"
    output_stream: "composite_image_two"
    output_stream: "gesture_label_two"
    output_stream: "brb_out_two"
    output_stream: "flow_trigger_two"
  }
  node {
    calculator: "MakePairCalculator"
    name: "flow_trigger_join"
    input_stream: "flow_trigger_one"
    input_stream: "flow_trigger_two"
    output_stream: "flow_trigger"
  }
  node {
    calculator: "VpUpsampleCalculator"
    input_stream: "IMAGE:small_bg_mask"
    input_stream: "SIZE:input_image_size"
    output_stream: "IMAGE:bg_mask"
    options {
      [mediapipe.VpDownsampleCalculatorOptions.ext] {
        output_width: 640
        output_height: 360
        scale_mode: STRETCH
        format: gray
      }
    }
  }
  node {
    calculator: "ImagePropertiesCalculator"
    input_stream: "IMAGE:throttled_inference_input"
    output_stream: "SIZE:input_image_size"
  }
  node {
    calculator: "VpColorspaceConvertCalculator"
    name: "InputImageColorSpaceConverter"
    input_stream: "IMAGE:global_downsample_input"
    output_stream: "IMAGE:throttled_input_bgra"
    options {
      [mediapipe.VpColorspaceConvertCalculatorOptions.ext] { format_in: I420 format_out: bgra }
    }
  }
  node {
    calculator: "BgfxTextureUploadCalculator"
    name: "InputVideoToBgfxTexture"
    input_stream: "INPUT_IMAGE:throttled_input_bgra"
    output_stream: "OUTPUT_TEXTURE:image_bgfx_texture"
    options {
      [mediapipe.BgfxTextureUploadCalculatorOptions.ext] { interpolation: true }
    }
  }
  node {
    calculator: "BgfxTextureUploadCalculator"
    name: "MaskToBgfxTexture"
    input_stream: "INPUT_IMAGE:bg_mask"
    output_stream: "OUTPUT_TEXTURE:mask_bgfx_texture"
    options {
      [mediapipe.BgfxTextureUploadCalculatorOptions.ext] { interpolation: true }
    }
  }
  node {
    calculator: "VelmoraImageStreamingCalculator"
    name: "BackgroundImageStreamWarmup"
    input_stream: "CLOCK:input_video"
    input_stream: "INPUT:background_stream"
    output_stream: "OUTPUT:warm_background_stream_one"
  }
  node {
    calculator: "VelmoraImageStreamingCalculator"
    name: "BackgroundImageStreamWarmupTwo"
    input_stream: "CLOCK:input_video"
    input_stream: "INPUT:background_stream_two"
    output_stream: "OUTPUT:warm_background_stream_two"
  }
)pb";

}  // namespace

std::string_view effects_graph_text() { return kEffectsGraph; }

}  // namespace velmora

namespace mediapipe {

namespace {

// One effects stream. Disabled streams still answer every paced frame on
// "flow_trigger" (DISABLED of either enabled test), so the render loop never
// waits for a stream that produces nothing.
constexpr char kEffectsStream[] = R"pb(
  type: "EffectsStreamSubgraph"
  input_stream: "pre_throttled_input"
  input_stream: "pre_throttled_input_bgra_buffered"
  input_stream: "pre_gesture_tensor"
  input_stream: "pre_landmark_tensor"
  input_stream: "pre_input_image_size"
  input_stream: "pre_bg_mask_texture"
  input_stream: "pre_cached_config"
  input_stream: "pre_background_stream"
  input_stream: "pre_skip_inference"
  output_stream: "composite_image"
  output_stream: "gesture_label"
  output_stream: "brb_out"
  output_stream: "flow_trigger"

  node {
    calculator: "EffectsEnabledCalculator"
    input_stream: "CLOCK:pre_throttled_input"
    input_stream: "VELMORA_CONFIG:pre_cached_config"
    output_stream: "ENABLED:stream_enabled"
    output_stream: "DISABLED:stream_disabled"
    options {
      [mediapipe.EffectsEnabledCalculatorOptions.ext] { flag: "stream" }
    }
  }
  node {
    calculator: "EffectsEnabledCalculator"
    input_stream: "CLOCK:pre_throttled_input"
    input_stream: "VELMORA_CONFIG:pre_cached_config"
    output_stream: "ENABLED:render_enabled"
    output_stream: "DISABLED:render_disabled"
    options {
      [mediapipe.EffectsEnabledCalculatorOptions.ext] { flag: "render" }
    }
  }
  node {
    calculator: "GateCalculator"
    name: "StreamGate"
    input_stream: "ALLOW:stream_enabled"
    input_stream: "pre_throttled_input"
    input_stream: "pre_throttled_input_bgra_buffered"
    input_stream: "pre_gesture_tensor"
    input_stream: "pre_landmark_tensor"
    input_stream: "pre_input_image_size"
    input_stream: "pre_bg_mask_texture"
    input_stream: "pre_cached_config"
    input_stream: "pre_background_stream"
    input_stream: "pre_skip_inference"
    output_stream: "throttled_input"
    output_stream: "throttled_input_bgra_buffered"
    output_stream: "gesture_tensor"
    output_stream: "landmark_tensor"
    output_stream: "input_image_size"
    output_stream: "bg_mask_texture"
    output_stream: "cached_config"
    output_stream: "background_stream"
    output_stream: "skip_inference"
  }
  node {
    calculator: "GateCalculator"
    name: "RenderGate"
    input_stream: "ALLOW:render_enabled"
    input_stream: "throttled_input_bgra_buffered"
    input_stream: "face_geometries"
    input_stream: "bg_mask_texture"
    input_stream: "brb_out"
    input_stream: "overlay_reset_event"
    input_stream: "overlay_video_color_path"
    input_stream: "overlay_video_alpha_path"
    input_stream: "weather_config"
    input_stream: "background_stream"
    input_stream: "skip_inference"
    output_stream: "render_throttled_input_bgra_buffered"
    output_stream: "render_face_geometries"
    output_stream: "render_bg_mask_texture"
    output_stream: "render_brb_out"
    output_stream: "render_overlay_reset_event"
    output_stream: "render_overlay_video_color_path"
    output_stream: "render_overlay_video_alpha_path"
    output_stream: "render_weather_config"
    output_stream: "render_background_stream"
    output_stream: "render_skip_inference"
  }
  node {
    calculator: "WeatherConfigSwitchCalculator"
    name: "WeatherFilter"
    input_stream: "VELMORA_CONFIG:cached_config"
    output_stream: "VELMORA_CONFIG:weather_config"
  }
  node {
    calculator: "VelmoraBusinessLogicSubgraph"
    name: "VelmoraBusinessLogic"
    input_stream: "throttled_input"
    input_stream: "gesture_tensor"
    input_stream: "landmark_tensor"
    input_stream: "input_image_size"
    input_stream: "weather_config"
    output_stream: "gesture_label"
    output_stream: "overlay_reset_event"
    output_stream: "overlay_video_color_path"
    output_stream: "overlay_video_alpha_path"
    output_stream: "brb_out"
    output_stream: "face_geometries"
  }
  node {
    calculator: "VelmoraCompositorSubgraph"
    name: "VelmoraCompositor"
    input_stream: "render_throttled_input_bgra_buffered"
    input_stream: "render_face_geometries"
    input_stream: "render_bg_mask_texture"
    input_stream: "render_brb_out"
    input_stream: "render_overlay_reset_event"
    input_stream: "render_overlay_video_color_path"
    input_stream: "render_overlay_video_alpha_path"
    input_stream: "render_weather_config"
    input_stream: "render_background_stream"
    input_stream: "render_skip_inference"
    output_stream: "composite_image_bgra"
  }
  node {
    calculator: "VpColorspaceConvertCalculator"
    name: "OutputImageColorSpaceConverter"
    input_stream: "IMAGE:composite_image_bgra"
    output_stream: "IMAGE:composite_image"
    options {
      [mediapipe.VpColorspaceConvertCalculatorOptions.ext] {}
    }
  }
  node {
    calculator: "PacketPresenceCalculator"
    name: "composition_finish_check"
    input_stream: "PACKET:composite_image"
    output_stream: "PRESENCE:composite_finished"
  }
  node {
    calculator: "ImmediateMuxCalculator"
    name: "flow_trigger_merge"
    input_stream: "stream_disabled"
    input_stream: "render_disabled"
    input_stream: "composite_finished"
    output_stream: "flow_trigger"
    input_stream_handler { input_stream_handler: "ImmediateInputStreamHandler" }
  }
)pb";

constexpr char kBusinessLogic[] = R"pb(
  type: "VelmoraBusinessLogicSubgraph"
  input_stream: "throttled_input"
  input_stream: "gesture_tensor"
  input_stream: "landmark_tensor"
  input_stream: "input_image_size"
  input_stream: "velmora_config"
  output_stream: "gesture_label"
  output_stream: "overlay_reset_event"
  output_stream: "overlay_video_color_path"
  output_stream: "overlay_video_alpha_path"
  output_stream: "brb_out"
  output_stream: "face_geometries"

  node {
    calculator: "KeypointsCalculator"
    name: "KeypointsRenderer"
    input_stream: "INPUT_TENSOR:landmark_tensor"
    output_stream: "FACES_DATA:faces_out"
  }
  node {
    calculator: "FaceGeometryEnvGeneratorCalculator"
    name: "FaceGeometryEnv"
    output_side_packet: "ENVIRONMENT:face_geometry_environment"
    node_options {
      [type.googleapis.com/mediapipe.FaceGeometryEnvGeneratorCalculatorOptions] {
        environment {
          origin_point_location: TOP_LEFT_CORNER
          perspective_camera { vertical_fov_degrees: 63.0 near: 1.0 far: 10000.0 }
        }
      }
    }
  }
  node {
    calculator: "FaceGeometryPipelineCalculator"
    name: "FaceGeometryPipeline"
    input_side_packet: "ENVIRONMENT:face_geometry_environment"
    input_stream: "MULTI_FACE_LANDMARKS:faces_out"
    input_stream: "IMAGE_SIZE:input_image_size"
    output_stream: "MULTI_FACE_GEOMETRY:face_geometries"
    options {
      [mediapipe.FaceGeometryPipelineCalculatorOptions.ext] {
        metadata_path: "face_geometry/data/geometry_pipeline_metadata_landmarks.binarypb"
      }
    }
  }
  node {
    calculator: "GesturesCalculator"
    name: "GesturesLabeler"
    input_stream: "INPUT_TENSOR:gesture_tensor"
    input_stream: "VELMORA_CONFIG:velmora_config"
    output_stream: "LABEL:gesture_label"
  }
  node {
    calculator: "BRBCalculator"
    name: "BRBProcessor"
    input_stream: "MULTI_FACE_GEOMETRY:face_geometries"
    input_stream: "VELMORA_CONFIG:velmora_config"
    output_stream: "BRB_TOGGLE:brb_out"
  }
  node {
    calculator: "PacketClonerCalculator"
    name: "AnnotationCloner"
    input_stream: "TICK:throttled_input"
    input_stream: "gesture_label"
    output_stream: "cloned_gesture_label"
    options {
      [mediapipe.PacketClonerCalculatorOptions.ext] { output_only_when_all_inputs_received: true }
    }
  }
  node {
    calculator: "OverlayEventTriggerCalculator"
    name: "OverlayResetTrigger"
    input_stream: "CLOCK:throttled_input"
    input_stream: "GESTURE:cloned_gesture_label"
    input_stream: "VELMORA_CONFIG:velmora_config"
    output_stream: "RESET:overlay_reset_event"
    output_stream: "COLOR_PATH:overlay_video_color_path"
    output_stream: "ALPHA_PATH:overlay_video_alpha_path"
  }
)pb";

// The background comes from whichever source has a packet at a timestamp:
// the decoded still, the video frame, or the image the client sent.
constexpr char kCompositor[] = R"pb(
  type: "VelmoraCompositorSubgraph"
  input_stream: "image_bgfx_texture"
  input_stream: "face_geometries"
  input_stream: "mask_bgfx_texture"
  input_stream: "brb_out"
  input_stream: "overlay_reset_event"
  input_stream: "overlay_video_color_path"
  input_stream: "overlay_video_alpha_path"
  input_stream: "velmora_config"
  input_stream: "background_stream"
  input_stream: "skip_inference"
  output_stream: "composite_image"

  node {
    calculator: "PassThroughCalculator"
    name: "PacketAliaser"
    input_stream: "image_bgfx_texture"
    output_stream: "clock_packet"
  }
  node {
    calculator: "VpVideoToImageFrameCalculator"
    name: "OverlayVideoToImageFrame"
    input_stream: "CLOCK:clock_packet"
    input_stream: "PATH:overlay_video_color_path"
    input_stream: "RESET:overlay_reset_event"
    output_stream: "OUTPUT_IMAGE:overlay_image_color"
    options {
      [mediapipe.VelmoraVideoToImageFrameCalculatorOptions.ext] { loop: false warmup: true }
    }
  }
  node {
    calculator: "VpVideoToImageFrameCalculator"
    name: "OverlayVideoToImageFrame"
    input_stream: "CLOCK:clock_packet"
    input_stream: "PATH:overlay_video_alpha_path"
    input_stream: "RESET:overlay_reset_event"
    output_stream: "OUTPUT_IMAGE:overlay_image_alpha"
    options {
      [mediapipe.VelmoraVideoToImageFrameCalculatorOptions.ext] { loop: false warmup: true }
    }
  }
  node {
    calculator: "BgfxTextureUploadCalculator"
    name: "OverlayToBgfxTexture"
    input_stream: "INPUT_IMAGE:overlay_image_color"
    output_stream: "OUTPUT_TEXTURE:overlay_color_bgfx_texture"
  }
  node {
    calculator: "BgfxTextureUploadCalculator"
    name: "OverlayToBgfxTexture"
    input_stream: "INPUT_IMAGE:overlay_image_alpha"
    output_stream: "OUTPUT_TEXTURE:overlay_alpha_bgfx_texture"
  }
  node {
    calculator: "VelmoraPathExtractCalculator"
    name: "GetBackgroundVideoPath"
    input_stream: "CLOCK:clock_packet"
    input_stream: "VELMORA_CONFIG:velmora_config"
    output_stream: "PATH:background_path"
    options {
      [mediapipe.VelmoraPathExtractCalculatorOptions.ext] { binding: "background_path" }
    }
  }
  node {
    calculator: "VelmoraImageVideoSelectCalculator"
    name: "GetBackgroundSelect"
    input_stream: "PATH:background_path"
    output_stream: "SELECT:background_select"
  }
  node {
    calculator: "VpVideoToImageFrameCalculator"
    name: "BackgroundVideoToImageFrame"
    input_stream: "SELECT:background_select"
    input_stream: "CLOCK:clock_packet"
    input_stream: "PATH:background_path"
    output_stream: "OUTPUT_IMAGE:background_video_frame"
  }
  node {
    calculator: "VpFileToImageFrameCalculator"
    name: "BackgroundImageToImageFrame"
    input_stream: "SELECT:background_select"
    input_stream: "CLOCK:clock_packet"
    input_stream: "PATH:background_path"
    output_stream: "OUTPUT_IMAGE:background_image_frame"
  }
  node {
    calculator: "MergeCalculator"
    name: "BackgroundSourceSwitch"
    input_stream: "background_image_frame"
    input_stream: "background_video_frame"
    input_stream: "background_stream"
    output_stream: "background_image"
  }
  node {
    calculator: "BgfxTextureUploadCalculator"
    name: "BackgroundToBgfxTexture"
    input_stream: "INPUT_IMAGE:background_image"
    output_stream: "OUTPUT_TEXTURE:background_bgfx_texture"
  }
  node {
    calculator: "PacketClonerCalculator"
    name: "CompositorCloner"
    input_stream: "TICK:image_bgfx_texture"
    input_stream: "mask_bgfx_texture"
    input_stream: "background_bgfx_texture"
    input_stream: "overlay_color_bgfx_texture"
    input_stream: "overlay_alpha_bgfx_texture"
    input_stream: "brb_out"
    input_stream: "face_geometries"
    input_stream: "skip_inference"
    output_stream: "cloned_mask_bgfx_texture"
    output_stream: "cloned_background_bgfx_texture"
    output_stream: "cloned_overlay_color_bgfx_texture"
    output_stream: "cloned_overlay_alpha_bgfx_texture"
    output_stream: "cloned_brb_out"
    output_stream: "cloned_face_geometries"
    output_stream: "cloned_skip_inference"
    options {
      [mediapipe.PacketClonerCalculatorOptions.ext] { output_only_when_all_inputs_received: true }
    }
  }
  node {
    calculator: "CompositorSelectCalculator"
    input_stream: "CLOCK:image_bgfx_texture"
    input_stream: "VELMORA_CONFIG:velmora_config"
    output_stream: "SELECTED_COMPOSITOR:selected_compositor"
    output_stream: "REBUILD_COMPOSITOR:rebuild_compositor"
  }
  node {
    calculator: "SwitchContainer"
    name: "VelmoraCompositor"
    input_stream: "SELECT:selected_compositor"
    input_stream: "IMAGE_TEXTURE:image_bgfx_texture"
    input_stream: "MASK_TEXTURE:cloned_mask_bgfx_texture"
    input_stream: "BRB_TOGGLE:cloned_brb_out"
    input_stream: "MULTI_FACE_GEOMETRY:cloned_face_geometries"
    input_stream: "BACKGROUND_TEXTURE:cloned_background_bgfx_texture"
    input_stream: "OVERLAY_COLOR_TEXTURE:cloned_overlay_color_bgfx_texture"
    input_stream: "OVERLAY_ALPHA_TEXTURE:cloned_overlay_alpha_bgfx_texture"
    input_stream: "VELMORA_CONFIG:velmora_config"
    input_stream: "REBUILD:rebuild_compositor"
    input_stream: "SKIP_INFERENCE:cloned_skip_inference"
    output_stream: "OUTPUT_IMAGE:composite_image"
    node_options {
      [type.googleapis.com/mediapipe.SwitchContainerOptions] {
        contained_node { name: "gpu_render" calculator: "VelmoraEffectsCompositorCalculator" }
        contained_node { name: "cpu_render" calculator: "VpCompositorCalculator" }
      }
    }
  }
)pb";

// The completion trigger fires when the skip decision says to skip or when
// the mask stream settles for the frame, whichever comes first.
constexpr char kInference[] = R"pb(
  type: "VelmoraInferenceSubgraph"
  input_stream: "VIDEO:throttled_input"
  input_stream: "QUALITY:selected_quality"
  input_stream: "VELMORA_CONFIG:velmora_config"
  output_stream: "LANDMARKS:landmark_tensor"
  output_stream: "MASK:bg_mask"
  output_stream: "GESTURE:gesture_tensor"
  output_stream: "SKIP_INFERENCE:skip_inference"
  output_stream: "TRIGGER:flow_trigger"

  node {
    calculator: "PreviousLoopbackCalculator"
    name: "BackgroundSegCache"
    input_stream: "MAIN:throttled_input"
    input_stream: "LOOP:scaled_down_mask_image"
    input_stream_info { tag_index: "LOOP" back_edge: true }
    output_stream: "PREV_LOOP:previous_bg_mask_image"
  }
  node {
    calculator: "SkipDuratonCalc"
    input_stream: "CLOCK:throttled_input"
    input_stream: "MOTION:motion_tensor"
    input_stream: "VELMORA_CONFIG:velmora_config"
    input_stream_info { tag_index: "MOTION" back_edge: true }
    output_stream: "NEED_INFERENCE:need_inference"
    output_stream: "SKIP_INFERENCE:skip_inference"
    input_stream_handler {
      input_stream_handler: "SyncSetInputStreamHandler"
      options {
        [mediapipe.SyncSetInputStreamHandlerOptions.ext] {
          sync_set { tag_index: "CLOCK" tag_index: "VELMORA_CONFIG" }
          sync_set { tag_index: "MOTION" }
        }
      }
    }
  }
  node {
    calculator: "GateCalculator"
    name: "NeedInferenceGate"
    input_stream: "ALLOW:need_inference"
    input_stream: "need_inference"
    output_stream: "gated_need_inference"
  }
  node {
    calculator: "TimingCalculator"
    name: "InferenceTiming"
    input_stream: "gated_need_inference"
    options {
      [mediapipe.TimingCalculatorOptions.ext] { fps_counter_name: "velmora_inference_fps" }
    }
  }
  node {
    calculator: "SwitchContainer"
    name: "VelmoraNetwork"
    input_stream: "VELMORA_CONFIG:velmora_config"
    input_stream: "SELECT:selected_quality"
    input_stream: "IN_IMAGE:throttled_input"
    input_stream: "IN_PREVIOUS_MASK_IMAGE:previous_bg_mask_image"
    input_stream: "IN_NEED_INFERENCE:need_inference"
    output_stream: "OUT_MASK_IMAGE:bg_mask"
    output_stream: "OUT_PREV_MASK_IMAGE:scaled_down_mask_image"
    output_stream: "OUT_KEYPOINTS_TENSOR:landmark_tensor"
    output_stream: "OUT_GESTURE_TENSOR:gesture_tensor"
    output_stream: "OUT_MOTION_TENSOR:motion_tensor"
    node_options {
      [type.googleapis.com/mediapipe.SwitchContainerOptions] {
        contained_node {
          name: "LowQuality"
          calculator: "ZRKInference"
          options {
            [mediapipe.ZRKInferenceSetting.ext] { model_path: "models/velmora/low/model.sentinel" }
          }
        }
        contained_node {
          name: "MedQuality"
          calculator: "ZRKInference"
          options {
            [mediapipe.ZRKInferenceSetting.ext] { model_path: "models/velmora/medium/model.sentinel" }
          }
        }
        contained_node {
          name: "HighQuality"
          calculator: "ZRKInference"
          options {
            [mediapipe.ZRKInferenceSetting.ext] { model_path: "models/velmora/medium/model.sentinel" }
          }
        }
      }
    }
  }
  node {
    calculator: "GateCalculator"
    name: "SkipInferenceGate"
    input_stream: "ALLOW:skip_inference"
    input_stream: "skip_inference"
    output_stream: "gated_skip_inference"
  }
  node {
    calculator: "PacketPresenceCalculator"
    name: "inference_finish_check"
    input_stream: "PACKET:bg_mask"
    output_stream: "PRESENCE:inference_finished"
  }
  node {
    calculator: "ImmediateMuxCalculator"
    name: "flow_trigger_merge"
    input_stream: "gated_skip_inference"
    input_stream: "inference_finished"
    output_stream: "flow_trigger"
    input_stream_handler { input_stream_handler: "ImmediateInputStreamHandler" }
  }
)pb";

// The text is turned into the binary form once, on first use (not during
// static initialisation, when the options' descriptors may not be linked into
// the pool yet). A text that does not parse leaves bytes that never parse.
std::string Serialize(const char* text) {
  CalculatorGraphConfig config;
  if (!ParseTextProto(std::string(text), &config)) {
    LOG(ERROR) << "Embedded subgraph text does not parse";
    return std::string(1, '\xff');
  }
  return config.SerializeAsString();
}

}  // namespace

absl::StatusOr<CalculatorGraphConfig> ParseSubgraphConfig(std::string_view serialized) {
  CalculatorGraphConfig config;
  if (!config.ParseFromArray(serialized.data(), static_cast<int>(serialized.size()))) {
    return absl::InternalError("Could not parse subgraph.");
  }
  return config;
}

const std::string& EffectsStreamSubgraphConfig() {
  static const std::string bytes = Serialize(kEffectsStream);
  return bytes;
}
const std::string& VelmoraBusinessLogicSubgraphConfig() {
  static const std::string bytes = Serialize(kBusinessLogic);
  return bytes;
}
const std::string& VelmoraCompositorSubgraphConfig() {
  static const std::string bytes = Serialize(kCompositor);
  return bytes;
}
const std::string& VelmoraInferenceSubgraphConfig() {
  static const std::string bytes = Serialize(kInference);
  return bytes;
}

absl::StatusOr<CalculatorGraphConfig> EffectsStreamSubgraph::GetConfig(const SubgraphOptions&) {
  return ParseSubgraphConfig(EffectsStreamSubgraphConfig());
}
absl::StatusOr<CalculatorGraphConfig> VelmoraBusinessLogicSubgraph::GetConfig(const SubgraphOptions&) {
  return ParseSubgraphConfig(VelmoraBusinessLogicSubgraphConfig());
}
absl::StatusOr<CalculatorGraphConfig> VelmoraCompositorSubgraph::GetConfig(const SubgraphOptions&) {
  return ParseSubgraphConfig(VelmoraCompositorSubgraphConfig());
}
absl::StatusOr<CalculatorGraphConfig> VelmoraInferenceSubgraph::GetConfig(const SubgraphOptions&) {
  return ParseSubgraphConfig(VelmoraInferenceSubgraphConfig());
}

REGISTER_MEDIAPIPE_GRAPH(EffectsStreamSubgraph);
REGISTER_MEDIAPIPE_GRAPH(VelmoraBusinessLogicSubgraph);
REGISTER_MEDIAPIPE_GRAPH(VelmoraCompositorSubgraph);
REGISTER_MEDIAPIPE_GRAPH(VelmoraInferenceSubgraph);

}  // namespace mediapipe
