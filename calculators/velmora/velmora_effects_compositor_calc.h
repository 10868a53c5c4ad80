// VelmoraEffectsCompositorCalculator: the composite image on the graphics
// card. Per input timestamp it uploads the five input textures, keeps a chain
// of views on the process-wide Compositor in step with the active effects
// settings, places the face meshes, renders the chain on the compositor's
// worker and reads the last view back into an SBGRA ImageFrame carrying the
// image of that same timestamp.
//
// Inputs (all required): IMAGE_TEXTURE, MASK_TEXTURE, BACKGROUND_TEXTURE,
// OVERLAY_COLOR_TEXTURE, OVERLAY_ALPHA_TEXTURE (std::unique_ptr<FrameTexturePair>),
// BRB_TOGGLE (bool), MULTI_FACE_GEOMETRY (std::vector<FaceGeometry>),
// VELMORA_CONFIG (VelmoraConfig), REBUILD (bool), SKIP_INFERENCE (bool).
// Output OUTPUT_IMAGE (mediapipe::ImageFrame, SBGRA).
//
// Per-frame failures (a missing texture, a rebuild that cannot complete, a
// compositor that is not running) skip the frame: Process returns OK and
// emits nothing. Only a read-back whose size does not match the frame is a
// graph error. No exception leaves Process.
//
// Thread rules: MediaPipe calls one method at a time; the chain is built on
// that thread and rendered through synchronous calls on the compositor's
// worker, so the node never builds while its own views render.
#ifndef CALCULATORS_VELMORA_VELMORA_EFFECTS_COMPOSITOR_CALC_H_
#define CALCULATORS_VELMORA_VELMORA_EFFECTS_COMPOSITOR_CALC_H_

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "calculators/velmora/frame_texture.h"
#include "deps/mediapipe/framework/api2/node.h"
#include "deps/mediapipe/framework/formats/image_frame.h"
#include "deps/mediapipe/modules/face_geometry/protos/face_geometry.pb.h"
#include "velmora/settings/settings.h"
#include "velmora_effects/src/materials/material.h"

namespace velmora::effects {
class Behavior;
class Compositor;
class GLTFScene;
class Object;
class View;
}  // namespace velmora::effects

namespace velmora {

// In a graph file (in ours, a contained node of the SwitchContainer
// "VelmoraCompositor", which passes it these streams but SELECT):
//   node {
//     calculator: "VelmoraEffectsCompositorCalculator"
//     name: "gpu_render"
//     input_stream: "IMAGE_TEXTURE:image_bgfx_texture"
//     input_stream: "MASK_TEXTURE:cloned_mask_bgfx_texture"
//     input_stream: "BRB_TOGGLE:cloned_brb_out"
//     input_stream: "MULTI_FACE_GEOMETRY:cloned_face_geometries"
//     input_stream: "BACKGROUND_TEXTURE:cloned_background_bgfx_texture"
//     input_stream: "OVERLAY_COLOR_TEXTURE:cloned_overlay_color_bgfx_texture"
//     input_stream: "OVERLAY_ALPHA_TEXTURE:cloned_overlay_alpha_bgfx_texture"
//     input_stream: "VELMORA_CONFIG:velmora_config"
//     input_stream: "REBUILD:rebuild_compositor"
//     input_stream: "SKIP_INFERENCE:cloned_skip_inference"
//     output_stream: "OUTPUT_IMAGE:composite_image"
//   }
class VelmoraEffectsCompositorCalculator : public mediapipe::api2::Node {
 public:
  using TexturePacket = std::unique_ptr<FrameTexturePair>;
  using FaceGeometries = std::vector<mediapipe::face_geometry::FaceGeometry>;

  static constexpr mediapipe::api2::Input<TexturePacket> image_in{"IMAGE_TEXTURE"};
  static constexpr mediapipe::api2::Input<TexturePacket> mask_in{"MASK_TEXTURE"};
  static constexpr mediapipe::api2::Input<TexturePacket> background_in{"BACKGROUND_TEXTURE"};
  static constexpr mediapipe::api2::Input<TexturePacket> overlay_color_in{"OVERLAY_COLOR_TEXTURE"};
  static constexpr mediapipe::api2::Input<TexturePacket> overlay_alpha_in{"OVERLAY_ALPHA_TEXTURE"};
  static constexpr mediapipe::api2::Input<bool> brb_enabled{"BRB_TOGGLE"};
  static constexpr mediapipe::api2::Input<FaceGeometries> face_geometries{"MULTI_FACE_GEOMETRY"};
  static constexpr mediapipe::api2::Input<VelmoraConfig> velmora_config{"VELMORA_CONFIG"};
  static constexpr mediapipe::api2::Input<bool> rebuild{"REBUILD"};
  static constexpr mediapipe::api2::Input<bool> skip_inference{"SKIP_INFERENCE"};
  static constexpr mediapipe::api2::Output<mediapipe::ImageFrame> image_out{"OUTPUT_IMAGE"};
  MEDIAPIPE_NODE_CONTRACT(image_in, mask_in, background_in, overlay_color_in, overlay_alpha_in, brb_enabled,
                          face_geometries, velmora_config, rebuild, skip_inference, image_out);

  static absl::Status UpdateContract(mediapipe::CalculatorContract* cc);

  VelmoraEffectsCompositorCalculator();
  ~VelmoraEffectsCompositorCalculator() override;

  absl::Status Open(mediapipe::CalculatorContext* cc) override;
  absl::Status Process(mediapipe::CalculatorContext* cc) override;
  absl::Status Close(mediapipe::CalculatorContext* cc) override;

  // One view of the chain as it was built: its name and view flags.
  struct ViewEntry {
    std::string name;
    uint32_t flags = 0;
    std::shared_ptr<effects::View> view;
  };

  // What a test may look at after a frame's chain and faces were set up,
  // before the chain renders. Read-only by contract; valid during the call.
  struct FrameState {
    int64_t timestamp = 0;
    bool rebuilt = false;  // the chain was rebuilt at this timestamp
    const std::vector<ViewEntry>* views = nullptr;
    std::shared_ptr<effects::Material> composite_material;
    std::shared_ptr<effects::Material> brb_material;
    std::shared_ptr<effects::Material> reuse_material;
    std::shared_ptr<effects::Material> face_material;
    std::shared_ptr<effects::Material> quad_material;  // what the main view's quad draws this frame
    std::shared_ptr<effects::Object> face_container;
    bool has_behavior = false;
  };
  using FrameObserver = std::function<void(const FrameState&)>;
  // Process-wide; nullptr removes it. Set it before the graph runs.
  static void set_frame_observer_for_testing(FrameObserver observer);

 private:
  struct Chain;

  absl::Status process_frame(mediapipe::CalculatorContext* cc);
  absl::Status check_resolution_init_compositor(mediapipe::CalculatorContext* cc);
  absl::Status build_views(mediapipe::CalculatorContext* cc, bool* rebuilt);
  absl::Status build_chain(mediapipe::CalculatorContext* cc, Chain& chain);
  effects::TextureSource build_lut_views(mediapipe::CalculatorContext* cc, Chain& chain, effects::TextureSource c);
  void check_init_viewport(mediapipe::CalculatorContext* cc, Chain& chain, const effects::TextureSource& c);
  // The background as background replacement draws it: cropped to the
  // camera's aspect, or the user's scene, with rain over it when asked.
  effects::TextureSource build_background_views(mediapipe::CalculatorContext* cc, Chain& chain);
  effects::TextureSource build_rain_view(Chain& chain, effects::TextureSource b);
  effects::TextureSource build_preprocess_view(Chain& chain, effects::TextureSource c);
  effects::TextureSource build_overlay_view(mediapipe::CalculatorContext* cc, Chain& chain,
                                            effects::TextureSource c);
  absl::Status load_facemesh(Chain& chain);
  absl::Status update_faces(mediapipe::CalculatorContext* cc);
  absl::Status select_viewport_material(mediapipe::CalculatorContext* cc);
  void log_once(const std::string& key, const std::string& message);

  bool first_frame_ = true;
  uint32_t width_ = 1920;
  uint32_t height_ = 1080;
  std::shared_ptr<effects::Compositor> compositor_;
  std::shared_ptr<effects::Object> viewport_quad_;
  std::shared_ptr<effects::Material> brb_material_;
  std::shared_ptr<effects::Material> composite_material_;
  std::shared_ptr<effects::Material> reuse_material_;
  std::shared_ptr<effects::Material> face_material_;
  std::shared_ptr<effects::Object> face_container_;
  std::vector<std::shared_ptr<effects::GLTFScene>> facemesh_scenes_;
  std::shared_ptr<effects::Behavior> behavior_;
  std::vector<std::shared_ptr<effects::View>> views_;
  bool rebuild_ = false;
  EffectsConfig effects_config_;
  uint64_t last_texture_id_ = 0;

  // Drawn in place of a compositing or be-right-back material that the
  // settings left null: a pass-through of the source after the lookup tables.
  std::shared_ptr<effects::Material> fallback_material_;
  // A copy of main_view's previous output for reuse_material_ when main_view
  // has no separate output texture (depth and multisampling off); rendered
  // right after main_view, outside the named chain.
  std::shared_ptr<effects::View> main_view_copy_;
  std::shared_ptr<effects::View> main_view_;
  std::vector<ViewEntry> entries_;
  std::vector<std::string> logged_;  // keys of the problems logged once
};

}  // namespace velmora

#endif  // CALCULATORS_VELMORA_VELMORA_EFFECTS_COMPOSITOR_CALC_H_
