// VelmoraEffectsCompositorCalculator: the contract, the frame steps, the view
// chain and the face meshes (see the header for the node's promises).
//
// A rebuild builds the whole chain into a Chain of locals and commits it only
// when every stage succeeded: a stage that throws (no free view id, a blur
// strength the kernel table does not know) or fails leaves the previous chain
// drawable and the rebuild pending, and the frame is skipped.
//
// Every read-back view uses buffering mode 0, and the primary view is read
// once per frame with a waiting read-back: the composite is then the image
// drawn for the frame's own timestamp, not the previous one.
#include "calculators/velmora/velmora_effects_compositor_calc.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <utility>
#include <variant>

#include "deps/bgfx/bgfx.h"
#include "deps/mediapipe/framework/formats/matrix_data_transform.h"
#include "deps/mediapipe/framework/port/logging.h"
#include "deps/mediapipe/framework/port/ret_check.h"
#include "deps/mediapipe/framework/port/status_macros.h"
#include "velmora_effects/src/behavior.h"
#include "velmora_effects/src/compositor.h"
#include "velmora_effects/src/gltf.h"
#include "velmora_effects/src/gltf_scene.h"
#include "velmora_effects/src/loader.h"
#include "velmora_effects/src/materials/blur_material.h"
#include "velmora_effects/src/materials/center_crop_material.h"
#include "velmora_effects/src/materials/facemesh_materials.h"
#include "velmora_effects/src/materials/timed_material.h"
#include "velmora_effects/src/materials/unlit_material.h"
#include "velmora_effects/src/materials/view_space_materials.h"
#include "velmora_effects/src/materials/vignette_material.h"
#include "velmora_effects/src/resource_path.h"
#include "velmora_effects/src/scene.h"
#include "velmora_effects/src/static_tables.h"
#include "velmora_effects/src/texture.h"
#include "velmora_effects/src/view.h"

namespace velmora {

namespace fx = velmora::effects;
using mediapipe::CalculatorContext;
using mediapipe::CalculatorContract;
using Calc = VelmoraEffectsCompositorCalculator;

namespace {

constexpr int32_t kBufferingMode = 0;
// Used for the output of the views and for the lookup tables, and put on single inputs by
// read_texel_for_texel.
constexpr uint64_t kPointClamp = 330;  // U/V clamp, point min/mag
constexpr uint64_t kClamp = 10;        // U/V clamp
// The number of faces one frame can show. With more, update_faces returns an error and the frame
// is skipped.
constexpr int kFacePlaceholders = 5;
// Capacity of each face's vertex buffer. update_faces refuses a larger mesh, because the buffers
// are made once per chain at this size.
constexpr uint32_t kFaceVertices = 468;
// Capacity of each face's index buffer, enough for 898 triangles.
constexpr uint32_t kFaceIndices = 2694;
// A full mesh is therefore 468 * 5 = 2340 floats.
constexpr uint32_t kFloatsPerVertex = 5;  // position xyz, texture coordinate uv
// The depth test lets nearer parts of a face hide farther ones, and alpha blending lets a face
// material fade into the picture below it.
constexpr uint64_t kFaceState = BGFX_STATE_WRITE_RGB | BGFX_STATE_WRITE_A | BGFX_STATE_WRITE_Z |
                                BGFX_STATE_DEPTH_TEST_LESS | BGFX_STATE_BLEND_ALPHA | BGFX_STATE_MSAA;

// Also held while the observer runs, so an observer must not call set_frame_observer_for_testing:
// the mutex is not recursive and the call would deadlock.
std::mutex observer_mutex;
Calc::FrameObserver& observer() {
  static Calc::FrameObserver instance;  // guarded by observer_mutex
  return instance;
}

// True when a name from the settings would leave the textures folder once
// joined into "textures/" + name + ".dds": a ".." component under either
// separator.
bool climbs_out(const std::string& name) {
  // Walks the name component by component: "a/../b" gives "a", ".." and "b" and is refused, while
  // "a/b..c" passes. An empty name has one empty component and passes.
  size_t start = 0;
  // The bound includes size() because a name ending in a separator, such as "a/", leaves start at
  // the end; substr still accepts that position and returns an empty component.
  while (start <= name.size()) {
    const size_t end = name.find_first_of("/\\", start);
    const std::string part = name.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Compares whole components, so a name that merely contains two dots, like "..a", is accepted.
    if (part == "..") return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// Treats an empty packet, a null pair and a pair without a texture alike, as null. The pointer
// belongs to the packet, so it must not be kept beyond the current Process call.
const FrameTexturePair* pair_at(const mediapipe::api2::Input<Calc::TexturePacket>& port, CalculatorContext* cc) {
  if (port(cc).IsEmpty()) return nullptr;
  const Calc::TexturePacket& pair = port(cc).Get();
  if (pair == nullptr || pair->texture == nullptr) return nullptr;
  return pair.get();
}

}  // namespace

// The result of one build, which build_views moves into the node's members of the same names. The
// camera, mask, width and height fields only serve the build and are not moved back.
struct Calc::Chain {
  // In drawing order: a view may sample those before it, and the last one supplies the frame that
  // is sent.
  std::vector<ViewEntry> entries;
  std::shared_ptr<fx::Object> viewport_quad;
  std::shared_ptr<fx::Material> brb_material;
  std::shared_ptr<fx::Material> composite_material;
  std::shared_ptr<fx::Material> reuse_material;
  std::shared_ptr<fx::Material> face_material;
  // Made only when the composite or the be-right-back material is missing, so that the quad still
  // has something to draw.
  std::shared_ptr<fx::Material> fallback_material;
  std::shared_ptr<fx::Object> face_container;
  // Keeps the loaded template scenes for as long as the chain, whose placeholders hold objects
  // found inside them.
  std::vector<std::shared_ptr<fx::GLTFScene>> facemesh_scenes;
  std::shared_ptr<fx::Behavior> behavior;
  std::shared_ptr<fx::View> main_view;
  // Not part of entries: process_frame draws it right after main_view. It stays null when
  // main_view has depth or multisampling.
  std::shared_ptr<fx::View> main_view_copy;
  // The highest texture id among the five inputs at build time; a higher one later means that the
  // chain samples an outdated texture.
  uint64_t last_texture_id = 0;
  bgfx::TextureHandle camera = BGFX_INVALID_HANDLE;
  bgfx::TextureHandle mask = BGFX_INVALID_HANDLE;
  // This node's own frame size. The compositor's size is shared by both
  // effects streams and follows whichever resized it last, so views sized
  // from it could take the other stream's frame size.
  uint32_t width = 0;
  uint32_t height = 0;

  // Needs width and height to be set already. The name is a label and need not be unique, since
  // several stages use "view". The returned view can serve as the next stage's input.
  std::shared_ptr<fx::View> append(std::shared_ptr<fx::Scene> scene, const std::string& name, uint32_t flags) {
    auto view = std::make_shared<fx::View>(std::move(scene), name, flags, kBufferingMode, kPointClamp, width, height,
                                           bgfx::TextureFormat::BGRA8);
    entries.push_back({name, flags, view});
    return view;
  }
  // For stages that are one full-frame pass of a material.
  std::shared_ptr<fx::View> append_quad(std::shared_ptr<fx::Material> material, const std::string& name,
                                        uint32_t flags) {
    return append(std::make_shared<fx::ViewportQuadScene>(std::move(material)), name, flags);
  }
  // Input `stage` of a composite at this size is read without the filter when
  // its picture has this size too: drawn texel for texel, the filter returns
  // the very texel (bit for bit on the software rasteriser, which the pixel
  // tests check) at several times the cost of a plain read.
  void read_texel_for_texel(fx::Material& material, size_t stage, uint32_t picture_width,
                            uint32_t picture_height) const {
    // Both dimensions must match. A 256x144 mask in a 1280x720 composite keeps its filter, and so
    // does a stage the material does not have.
    if (stage < material.inputs.size() && picture_width == width && picture_height == height) {
      material.inputs[stage].sampler_flags = static_cast<uint32_t>(kPointClamp);
    }
  }
};

// An empty function switches the observer off, since process_frame tests it before the call.
void Calc::set_frame_observer_for_testing(FrameObserver observer_in) {
  std::lock_guard<std::mutex> lock(observer_mutex);
  observer() = std::move(observer_in);
}

// Every port must be connected, even those whose packets may be absent at a given timestamp, such
// as the faces or the be-right-back flag.
absl::Status Calc::UpdateContract(CalculatorContract* cc) {
  RET_CHECK(image_in(cc).IsConnected());
  RET_CHECK(mask_in(cc).IsConnected());
  RET_CHECK(background_in(cc).IsConnected());
  RET_CHECK(overlay_color_in(cc).IsConnected());
  RET_CHECK(overlay_alpha_in(cc).IsConnected());
  RET_CHECK(brb_enabled(cc).IsConnected());
  RET_CHECK(face_geometries(cc).IsConnected());
  RET_CHECK(velmora_config(cc).IsConnected());
  RET_CHECK(rebuild(cc).IsConnected());
  RET_CHECK(skip_inference(cc).IsConnected());
  RET_CHECK(image_out(cc).IsConnected());
  // Lets the output's bound advance with the input, so consumers do not wait for a frame that was
  // skipped.
  cc->SetTimestampOffset(0);
  return absl::OkStatus();
}

Calc::VelmoraEffectsCompositorCalculator() {
  // The first node creates the compositor and later nodes share it, which is why its size can
  // change without this node asking for it.
  if (!fx::compositor_singleton) {
    fx::compositor_singleton = std::make_shared<fx::Compositor>(
        width_, height_, bgfx::TextureFormat::BGRA8, bgfx::RendererType::Count,
        BGFX_RESET_MSAA_X16 | BGFX_RESET_FLIP_AFTER_RENDER, std::make_shared<fx::NWHWrapper>(), nullptr,
        std::make_shared<fx::DeviceWrapper>());
  }
  compositor_ = fx::compositor_singleton;
}

// Members go in reverse declaration order; the views free their bgfx
// resources on this thread, which is where they were made. The quad's
// material of the last frame may read main_view (the reuse material), which
// draws the quad: that cycle is cut first, or the chain would never go.
Calc::~VelmoraEffectsCompositorCalculator() {
  if (auto quad = std::dynamic_pointer_cast<fx::PrimitiveObject>(viewport_quad_)) {
    if (!quad->primitives.empty()) quad->primitives[0]->material.reset();
  }
}

// Nothing can be built yet: the views need the frame size and the input textures, which arrive
// with the first frame.
absl::Status Calc::Open(CalculatorContext*) { return absl::OkStatus(); }

absl::Status Calc::Close(CalculatorContext*) { return absl::OkStatus(); }

// Logs once per key for the life of the node, so a fault that returns with every frame does not
// flood the log. Keys that include the error text give each different fault its own line.
void Calc::log_once(const std::string& key, const std::string& message) {
  if (std::find(logged_.begin(), logged_.end(), key) != logged_.end()) return;
  logged_.push_back(key);
  LOG(ERROR) << message;
}

// Turns an exception into a skipped frame, so that one bad frame does not end the graph. An error
// status from process_frame is passed on and does end it, as when one of its RET_CHECKs fails.
absl::Status Calc::Process(CalculatorContext* cc) {
  try {
    return process_frame(cc);
  } catch (const std::exception& e) {
    log_once(std::string("exception:") + e.what(), std::string("frame skipped: ") + e.what());
  } catch (...) {
    log_once("exception", "frame skipped: unknown exception");
  }
  return absl::OkStatus();
}

absl::Status Calc::process_frame(CalculatorContext* cc) {
  // Handled before the image is looked at, because settings may arrive at a timestamp without a
  // frame. They are stored then, and the next frame that can be drawn rebuilds the chain.
  if (!velmora_config(cc).IsEmpty()) {
    LOG(INFO) << "Compositor settings updated";
    try {
      // A throw here comes before either member is touched, so the old settings and the rebuild
      // flag stay as they were.
      const EffectsConfig& active = velmora_config(cc).Get().active_effects();
      // The same settings again leave a pending rebuild pending.
      if (!(active == effects_config_)) rebuild_ = true;
      effects_config_ = active;
    } catch (const std::exception& e) {
      LOG(ERROR) << "settings without a valid active channel (" << e.what() << "); keeping the effects settings";
    }
  }
  if (image_in(cc).IsEmpty()) return absl::OkStatus();

  // The settings above are already stored, so returning here loses frames but no configuration.
  switch (compositor_->state()) {
    case fx::Compositor::State::kReady:
      break;
    case fx::Compositor::State::kFailed:
      log_once("compositor failed", "Compositor failed, no composites: " + compositor_->error());
      return absl::OkStatus();
    case fx::Compositor::State::kPending:
      // Its worker has not initialised the renderer yet: nothing can render.
      return absl::OkStatus();
  }

  bool rebuilt = false;
  // The order matters: the size feeds the view chain, the chain supplies the face placeholders,
  // and the material choice may hide faces that update_faces has just shown. The first step that
  // fails skips the rest.
  absl::Status steps = check_resolution_init_compositor(cc);
  if (steps.ok()) steps = build_views(cc, &rebuilt);
  if (steps.ok()) steps = update_faces(cc);
  if (steps.ok()) steps = select_viewport_material(cc);
  // A failed step is not an error for the graph: the frame is dropped without output and the next
  // one tries again.
  if (!steps.ok() || views_.empty()) return absl::OkStatus();

  {
    // The observer sees the final choices for this frame before anything is drawn.
    std::lock_guard<std::mutex> lock(observer_mutex);
    if (observer()) {
      FrameState state;
      state.timestamp = cc->InputTimestamp().Value();
      state.rebuilt = rebuilt;
      // Points at the live member, whose contents the next rebuild replaces, so an observer that
      // needs them later has to copy them.
      state.views = &entries_;
      state.composite_material = composite_material_;
      state.brb_material = brb_material_;
      state.reuse_material = reuse_material_;
      state.face_material = face_material_;
      if (auto quad = std::dynamic_pointer_cast<fx::PrimitiveObject>(viewport_quad_)) {
        if (!quad->primitives.empty()) state.quad_material = quad->primitives[0]->material;
      }
      state.face_container = face_container_;
      state.has_behavior = behavior_ != nullptr;
      observer()(state);
    }
  }

  // Runs before the first view is drawn, so the background scene shows this frame's state.
  if (behavior_) behavior_->update();
  for (const auto& view : views_) {
    view->render_sync(true);
    // The copy is taken as soon as main_view is drawn. On the next frame the reuse material reads
    // it as the previous picture while main_view is being drawn again.
    if (view == main_view_ && main_view_copy_) main_view_copy_->render_sync(true);
  }

  // Whichever stage came last: main_view, the overlay or the vignette. All three are created with
  // a read-back.
  const std::shared_ptr<fx::View>& primary = views_.back();
  RET_CHECK(primary->readback() != nullptr);
  const bgfx::TextureInfo& info = primary->readback()->get_info();
  const int width = info.width;
  const int height = info.height;
  // Rows are padded to 16 bytes: 1278 pixels take 5112 bytes and are stored in 5120, while 1280
  // pixels take exactly 5120.
  auto frame = std::make_unique<mediapipe::ImageFrame>(mediapipe::ImageFormat::SBGRA, width, height, 16);
  // In this mode the composite is not read back, and the packet sent downstream is an all-zero
  // image of the right size.
  if (effects_config_.render.to_backbuffer) {
    std::memset(frame->MutablePixelData(), 0, static_cast<size_t>(frame->PixelDataSize()));
    primary->render_sync(false);
  } else {
    const size_t row_bytes = static_cast<size_t>(width) * 4;
    const size_t tight = row_bytes * static_cast<size_t>(height);
    // read_back is given a bare pointer and no size, so the view's output must match the buffer
    // exactly.
    RET_CHECK_EQ(primary->get_output_size(), tight);
    // True when the width is a multiple of 4 pixels; the view can then write straight into the
    // frame.
    if (static_cast<size_t>(frame->WidthStep()) == row_bytes) {
      primary->read_back(frame->MutablePixelData(), true);
    } else {
      // The frame keeps its 16-byte rows; the read-back's rows are tight.
      std::vector<uint8_t> rows(tight);
      primary->read_back(rows.data(), true);
      for (int y = 0; y < height; ++y) {
        uint8_t* out = frame->MutablePixelData() + static_cast<size_t>(y) * frame->WidthStep();
        std::memcpy(out, rows.data() + y * row_bytes, row_bytes);
        // Clears the padding, 8 bytes per row at a width of 1278, so no uninitialised bytes leave
        // with the packet.
        std::memset(out + row_bytes, 0, frame->WidthStep() - row_bytes);
      }
    }
  }
  first_frame_ = false;
  // Adopt takes over the released frame, and the packet then frees it.
  image_out(cc).Send(mediapipe::Adopt(frame.release()));
  return absl::OkStatus();
}

// Finds out whether this frame calls for a rebuild. It only ever sets the flag, so a request from
// an earlier frame that could not be met stays pending until build_views commits.
absl::Status Calc::check_resolution_init_compositor(CalculatorContext* cc) {
  const FrameTexturePair* camera = pair_at(image_in, cc);
  // The cancelled status only tells process_frame to skip the frame; it never reaches the graph.
  if (camera == nullptr) return absl::CancelledError();
  if (rebuild(cc).IsEmpty()) {
    LOG(INFO) << "empty rebuild packet";
  } else if (rebuild(cc).Get()) {
    LOG(INFO) << "rebuilding compositor due to rebuild packet";
    rebuild_ = true;
  }
  const uint32_t width = camera->texture->info.width;  // 16 bits each
  const uint32_t height = camera->texture->info.height;
  // Compared with this node's own last size and not the shared compositor's, which another node
  // may have changed.
  if (width == width_ && height == height_) return absl::OkStatus();
  width_ = width;
  height_ = height;
  // The existing views were created at the old size, so a new size always needs a new chain.
  rebuild_ = true;
  compositor_->resize(width_, height_);
  return absl::OkStatus();
}

// Uploads the inputs and replaces the chain when settings, size or textures call for it. It sets
// rebuilt only after the commit, so the caller must start it at false.
absl::Status Calc::build_views(CalculatorContext* cc, bool* rebuilt) {
  // Positions 0 and 1, the camera and the mask, are read again by index below.
  const FrameTexturePair* pairs[5] = {pair_at(image_in, cc), pair_at(mask_in, cc), pair_at(background_in, cc),
                                      pair_at(overlay_color_in, cc), pair_at(overlay_alpha_in, cc)};
  for (const FrameTexturePair* pair : pairs) {
    // All five pictures are required, even if the current material ignores the background, and
    // this is settled before the first upload. The later build steps rely on it and use pair_at
    // without a null check.
    if (pair == nullptr) return absl::CancelledError();
  }
  uint64_t newest = 0;
  for (const FrameTexturePair* pair : pairs) {
    // Done ahead of the early return, so it happens on every frame and not only on a rebuild. The
    // packet gives const access only, hence the cast.
    const_cast<FrameTexturePair*>(pair)->upload();
    newest = std::max(newest, pair->texture->id);
  }
  // Relies on newer textures having higher ids. If the chain was built from ids 3 to 7 and the
  // background arrives with id 8, then 8 > 7 forces a rebuild, as the materials still hold the old
  // handle.
  if (!rebuild_ && newest <= last_texture_id_ && !views_.empty()) return absl::OkStatus();

  Chain chain;
  // Must come before build_chain, because append sizes every view from these two fields.
  chain.width = width_;
  chain.height = height_;
  chain.last_texture_id = newest;
  chain.camera = pairs[0]->texture->handle;
  chain.mask = pairs[1]->texture->handle;
  absl::Status status;
  try {
    status = build_chain(cc, chain);
  } catch (const std::exception& e) {
    // An exception thus takes the same path as a failed check, and the members of the node are
    // still untouched.
    status = absl::InternalError(e.what());
  }
  if (!status.ok()) {
    rebuild_ = true;
    // The build is tried again on every following frame, so the message is part of the key and
    // each cause is reported once.
    log_once("rebuild:" + std::string(status.message()),
             "view chain not rebuilt, frame skipped: " + std::string(status.message()));
    return status;
  }

  // Commit. Clearing the previous quad's material drops the previous main
  // scene's last reference to the previous materials.
  if (auto previous = std::dynamic_pointer_cast<fx::PrimitiveObject>(viewport_quad_)) {
    if (!previous->primitives.empty()) previous->primitives[0]->material.reset();
  }
  first_frame_ = true;
  rebuild_ = false;
  last_texture_id_ = chain.last_texture_id;
  views_.clear();
  // Has to happen before the entries are moved away on the next line.
  for (const auto& entry : chain.entries) views_.push_back(entry.view);
  entries_ = std::move(chain.entries);
  viewport_quad_ = std::move(chain.viewport_quad);
  brb_material_ = std::move(chain.brb_material);
  composite_material_ = std::move(chain.composite_material);
  reuse_material_ = std::move(chain.reuse_material);
  face_material_ = std::move(chain.face_material);
  fallback_material_ = std::move(chain.fallback_material);
  face_container_ = std::move(chain.face_container);
  facemesh_scenes_ = std::move(chain.facemesh_scenes);
  behavior_ = std::move(chain.behavior);
  main_view_ = std::move(chain.main_view);
  main_view_copy_ = std::move(chain.main_view_copy);
  // main_view's output texture is sampled by the views after it and by the
  // reuse material, which only the blur chooses; as the last view, read back
  // only, it need not be refreshed.
  if (main_view_) {
    const bool blur = effects_config_.preprocess.material == CompositeMaterial::BLUR;
    // With PASSTHROUGH and neither overlay nor vignette this is false; adding an overlay or
    // choosing BLUR makes it true.
    main_view_->set_output_sampled(main_view_ != views_.back() || blur);
  }
  *rebuilt = true;
  return absl::OkStatus();
}

absl::Status Calc::build_chain(CalculatorContext* cc, Chain& chain) {
  // Members that a setting outside its range leaves unchanged start from
  // their current values.
  chain.composite_material = composite_material_;
  chain.brb_material = brb_material_;
  chain.face_material = face_material_;

  const absl::Status faces = load_facemesh(chain);
  // Not fatal: the rest of the chain is still built and frames keep coming.
  if (!faces.ok()) LOG(ERROR) << "face meshes not loaded: " << faces.message();

  // From here c is the picture so far. Each stage samples it and hands back its own output, so the
  // order of the calls is the order of the effects.
  fx::TextureSource c = chain.camera;
  c = build_lut_views(cc, chain, c);
  check_init_viewport(cc, chain, c);
  // A material can be missing when the setting was out of range and no earlier chain supplied one.
  // It is made before build_preprocess_view, which may already have to draw with it.
  if (!chain.composite_material || !chain.brb_material) {
    chain.fallback_material = std::make_shared<fx::PassthroughMaterial>(c);
  }
  c = build_preprocess_view(chain, c);

  // The main view over the layout scene (a plain quad scene when the layout
  // does not load). Its quad starts with an unlit material that the
  // per-frame step replaces before the first draw.
  auto layout = std::make_shared<fx::GLTF>(fx::get_resource_path("scenes/gltf/layout.gltf"));
  auto unlit = std::make_shared<fx::UnlitMaterial>(c, fx::Vec4{1.0f, 1.0f, 1.0f, 1.0f});
  std::shared_ptr<fx::Scene> scene = fx::make_scene(unlit, layout, {});
  if (reuse_material_) {
    if (auto viewport_quad_primitive_obj = std::dynamic_pointer_cast<fx::PrimitiveObject>(viewport_quad_)) {
      RET_CHECK(viewport_quad_primitive_obj->primitives.size() > 0);
    }
  }
  // May be null if the scene has no such object; select_viewport_material then leaves the scene's
  // own material in place.
  chain.viewport_quad = scene->find(tables::kPreprocess);
  // The faces join the main scene, so they are drawn in the same view as the quad.
  if (chain.face_container) scene->children.push_back(chain.face_container);
  // Always requested, because main_view is the last view when neither overlay nor vignette
  // follows.
  uint32_t flags = fx::View::kReadback;
  if (effects_config_.render.depth) flags |= fx::View::kDepth;
  if (effects_config_.render.MSAA) flags |= fx::View::kMultisampled;
  chain.main_view = chain.append(scene, "main_view", flags);
  // With depth or multisampling the view has an output texture of its own, so it can serve
  // directly as the previous picture.
  fx::TextureSource previous_output = chain.main_view;
  if ((flags & (fx::View::kDepth | fx::View::kMultisampled)) == 0) {
    // Without its own output texture main_view would be sampled while it is
    // drawn into; the reuse material reads this copy of the previous frame.
    chain.main_view_copy =
        std::make_shared<fx::View>(std::make_shared<fx::ViewportQuadScene>(
                                       std::make_shared<fx::PassthroughMaterial>(fx::TextureSource(chain.main_view))),
                                   "main_view_copy", 0, kBufferingMode, kPointClamp, chain.width, chain.height,
                                   bgfx::TextureFormat::BGRA8);
    previous_output = chain.main_view_copy;
  }
  // Built like the VBR composite, but with the previous output where the background would be. It
  // is created for every setting, though only BLUR selects it.
  chain.reuse_material = std::make_shared<fx::ReplacementMaterial>(c, chain.mask, previous_output);
  c = chain.main_view;

  c = build_overlay_view(cc, chain, c);
  if (effects_config_.postprocess.vignette) {
    auto vignette = std::make_shared<fx::VignetteMaterial>(c, effects_config_.postprocess.vignette_inner_radius,
                                                           effects_config_.postprocess.vignette_outer_radius);
    // The vignette goes last and so covers the overlay too; as the final view it needs the
    // read-back.
    chain.append_quad(vignette, "postprocess_view", fx::View::kReadback);
  }
  return absl::OkStatus();
}

// Adds up to three grading passes: the whole picture, then the foreground, then the background.
// Each reads the result of the one before, so the tables add up, and an empty path adds no pass.
fx::TextureSource Calc::build_lut_views(CalculatorContext*, Chain& chain, fx::TextureSource c) {
  const BackgroundConfig& pre = effects_config_.preprocess;
  auto lut_texture = [](const std::string& name) -> bgfx::TextureHandle {
    if (climbs_out(name)) {
      LOG(ERROR) << "lookup table name refused (leaves the textures folder): " << name;
      // A refused name does not fail the build: the pass is still added, with an invalid texture.
      return BGFX_INVALID_HANDLE;
    }
    return fx::load_texture(name, kPointClamp);
  };
  if (!pre.lut_path.empty()) {
    auto material = std::make_shared<fx::LUTMaterial>(c, lut_texture(pre.lut_path));
    c = chain.append_quad(material, "view", 0);
  }
  if (!pre.foreground_lut_path.empty()) {
    auto material =
        std::make_shared<fx::MaskedLUTMaterial>(c, chain.mask, lut_texture(pre.foreground_lut_path), false);
    c = chain.append_quad(material, "view", 0);
  }
  if (!pre.background_lut_path.empty()) {
    // The same material as for the foreground; the last argument is what switches it to the other
    // side of the mask.
    auto material =
        std::make_shared<fx::MaskedLUTMaterial>(c, chain.mask, lut_texture(pre.background_lut_path), true);
    c = chain.append_quad(material, "view", 0);
  }
  return c;
}

// Picks the material for the normal picture and the one for be-right-back. It runs after the
// lookup tables, so c is already graded.
void Calc::check_init_viewport(CalculatorContext* cc, Chain& chain, const fx::TextureSource& c) {
  const BackgroundConfig& pre = effects_config_.preprocess;
  const bgfx::TextureInfo& mask = pair_at(mask_in, cc)->texture->info;
  chain.behavior = nullptr;
  switch (pre.material) {
    case CompositeMaterial::VBR: {
      LOG(INFO) << "Compositor view material VBR";
      // Only background replacement draws the background (its composite and
      // its be-right-back picture): for the other materials its views would
      // be drawn every frame for nothing.
      const fx::TextureSource b = build_background_views(cc, chain);
      auto replacement = std::make_shared<fx::ReplacementMaterial>(c, chain.mask, b);
      // The camera side and every background view have the chain's size.
      const bool raw = std::holds_alternative<bgfx::TextureHandle>(b);
      const bgfx::TextureInfo& background = pair_at(background_in, cc)->texture->info;
      chain.read_texel_for_texel(*replacement, 0, chain.width, chain.height);
      chain.read_texel_for_texel(*replacement, 1, mask.width, mask.height);
      // With a 1280x720 camera, a 1920x1080 background has the same shape, stays raw and keeps its
      // filter. A 1280x800 one is cropped into a view of 1280x720 and is read plainly.
      chain.read_texel_for_texel(*replacement, 2, raw ? background.width : chain.width,
                                 raw ? background.height : chain.height);
      chain.composite_material = std::move(replacement);
      // Be-right-back shows the background alone here; the other materials show a blurred camera
      // picture instead.
      chain.brb_material = std::make_shared<fx::PassthroughMaterial>(b);
      break;
    }
    case CompositeMaterial::BLUR: {
      LOG(INFO) << "Compositor view material BLUR";
      // Its reduced passes copy the inputs as they are now: they keep the
      // filter, which their reads between texels need.
      auto blur = std::make_shared<fx::MaskedBlurMaterial>(c, chain.mask, pre.blur_strength, pre.blur_brightness);
      chain.read_texel_for_texel(*blur, 0, chain.width, chain.height);
      chain.read_texel_for_texel(*blur, 1, mask.width, mask.height);
      chain.composite_material = std::move(blur);
      chain.brb_material = std::make_shared<fx::BlurMaterial>(c, pre.blur_strength, pre.blur_brightness);
      break;
    }
    case CompositeMaterial::FOREGROUND:
      LOG(INFO) << "Compositor view material FOREGROUND";
      chain.composite_material = std::make_shared<fx::ForegroundMaterial>(c, chain.mask);
      // The blur does not use the mask, so the whole camera picture is blurred during
      // be-right-back.
      chain.brb_material = std::make_shared<fx::BlurMaterial>(c, pre.blur_strength, pre.blur_brightness);
      break;
    case CompositeMaterial::PASSTHROUGH:
      LOG(INFO) << "Compositor view material PASSTHROUGH";
      chain.composite_material = std::make_shared<fx::PassthroughMaterial>(c);
      chain.brb_material = std::make_shared<fx::BlurMaterial>(c, pre.blur_strength, pre.blur_brightness);
      break;
    // An unknown value keeps the materials taken over in build_chain. On a first build both stay
    // null, which leads to the fallback material.
    default:
      break;
  }
}

// Prepares the picture behind the person: a crop to the camera's shape, then the user's scene,
// then rain. A scene or rain view takes the place of b and does not sample it, so the last one
// enabled is what shows.
fx::TextureSource Calc::build_background_views(CalculatorContext* cc, Chain& chain) {
  const FrameTexturePair* camera = pair_at(image_in, cc);
  const FrameTexturePair* background = pair_at(background_in, cc);
  fx::TextureSource b = background->texture->handle;
  const float background_ratio =
      static_cast<float>(background->texture->info.width) / static_cast<float>(background->texture->info.height);
  const float camera_ratio =
      static_cast<float>(camera->texture->info.width) / static_cast<float>(camera->texture->info.height);
  // Exact comparison works because equal fractions round to the same float: 1920/1080 and 1280/720
  // are identical and need no crop, while 4:3 against 16:9 does.
  if (!(background_ratio == camera_ratio)) {
    auto crop = std::make_shared<fx::CenterCropMaterial>(b, background_ratio, camera_ratio);
    b = chain.append_quad(crop, "view", 0);
  }
  const std::string& scene_path = effects_config_.preprocess.scene_path;
  if (!scene_path.empty()) {
    // The user's own background scene, wherever it is; its loader reads
    // nothing outside the scene file's folder.
    auto gltf = std::make_shared<fx::GLTF>(scene_path);
    auto scene = std::make_shared<fx::GLTFScene>(gltf);
    // A loading error is only logged; the scene's view is appended all the same.
    if (gltf->has_error) {
      LOG(ERROR) << "GLTF error: " << gltf->error;
      LOG(ERROR) << "GLTF scene path: " << scene_path;
    }
    // Set only on this path, so process_frame has nothing to update when there is no background
    // scene.
    chain.behavior = std::make_shared<fx::AnalogClockBehavior>(std::vector<std::shared_ptr<fx::Object>>{scene});
    b = chain.append(scene, "bg_view", fx::View::kMultisampled);
  }
  return build_rain_view(chain, b);
}

fx::TextureSource Calc::build_rain_view(Chain& chain, fx::TextureSource b) {
  // Passing b through unchanged keeps a plain texture plain, which check_init_viewport looks for.
  if (!effects_config_.preprocess.rain_enabled) return b;
  const bgfx::TextureHandle backdrop = fx::load_texture("backgrounds/london_cloudy.png", kClamp);
  auto rain = std::make_shared<fx::RainMaterial>(backdrop, effects_config_.preprocess.rain_intensity);
  return chain.append_quad(rain, "rain_view", 0);
}

// Chooses the face material. Face materials sample the finished composite, so it is first drawn
// into a view of its own; without faces that extra pass is left out and c goes through as it is.
fx::TextureSource Calc::build_preprocess_view(Chain& chain, fx::TextureSource c) {
  const FacemeshConfig& face = effects_config_.facemesh;
  // The setting is a plain number, so the result may lie outside the enum. It then counts as "not
  // NONE" here and ends in the default case below, which keeps the material taken over from the
  // last chain.
  const auto face_material = static_cast<FacemeshMaterial>(face.material);
  if (face_material != FacemeshMaterial::NONE) {
    std::shared_ptr<fx::Material> drawn = chain.composite_material ? chain.composite_material
                                                                   : chain.fallback_material;
    c = chain.append_quad(drawn, "preprocess_view", 0);
  }
  switch (face_material) {
    case FacemeshMaterial::NONE:
      // A null material is the signal for update_faces to hide the mesh.
      chain.face_material = nullptr;
      break;
    case FacemeshMaterial::PASSTHROUGH:
      chain.face_material = std::make_shared<fx::PassthroughMaterial>(c);
      break;
    case FacemeshMaterial::TEXTURED: {
      // Stays invalid if the name is refused; the material is still created.
      bgfx::TextureHandle texture = BGFX_INVALID_HANDLE;
      if (climbs_out(face.texture_path)) {
        LOG(ERROR) << "face texture name refused (leaves the textures folder): " << face.texture_path;
      } else {
        texture = fx::load_texture(face.texture_path, kClamp);
      }
      chain.face_material = std::make_shared<fx::FacemeshTexturedMaterial>(c, texture, true);
      break;
    }
    case FacemeshMaterial::SMOOTHING: {
      fx::SmoothingParams params;
      params.strength = face.smoothing_strength;
      params.width = static_cast<int>(width_);
      params.radius = face.smoothing_radius;
      params.color_variance = face.smoothing_color_variance;
      chain.face_material = std::make_shared<fx::FacemeshSmoothingMaterial>(c, params);
      break;
    }
    default:
      break;
  }
  return c;
}

// Lays the overlay over the picture: its colour is the front, its alpha takes the mask's role, and
// c shows where the overlay is clear. Without overlay groups no view is added.
fx::TextureSource Calc::build_overlay_view(CalculatorContext* cc, Chain& chain, fx::TextureSource c) {
  if (effects_config_.scene.overlay_groups.empty()) return c;
  const FrameTexturePair* color = pair_at(overlay_color_in, cc);
  const FrameTexturePair* alpha = pair_at(overlay_alpha_in, cc);
  auto material = std::make_shared<fx::ReplacementMaterial>(color->texture->handle, alpha->texture->handle, c);
  // Needs the read-back because it is the final view when there is no vignette.
  return chain.append_quad(material, "overlay_view", fx::View::kReadback);
}

// Builds a fixed set of hidden face placeholders, each holding the template objects and a mesh.
// Creating them up front means that update_faces only fills buffers and switches visibility while
// frames run.
absl::Status Calc::load_facemesh(Chain& chain) {
  // Created before anything can fail, so the chain has a container even when a template does not
  // load.
  chain.face_container = std::make_shared<fx::Object>("empty", std::vector<std::shared_ptr<fx::Object>>{});
  const bgfx::TextureHandle no_texture = BGFX_INVALID_HANDLE;
  auto shared_material = std::make_shared<fx::UnlitMaterial>(no_texture, fx::Vec4{0.7f, 0.5f, 0.0f, 1.0f});
  auto templates = std::make_shared<fx::Object>("empty", std::vector<std::shared_ptr<fx::Object>>{});
  for (const std::string& path : effects_config_.scene.gltf_templates) {
    auto gltf = std::make_shared<fx::GLTF>(fx::get_resource_path(path));
    auto gltf_scene = std::make_shared<fx::GLTFScene>(gltf);
    // One bad template ends the whole step, and its status is logged by build_chain.
    RET_CHECK(!gltf->has_error);
    RET_CHECK(gltf_scene->is_valid);
    chain.facemesh_scenes.push_back(gltf_scene);
    fx::setup_template_nodes(gltf_scene, false, true, nullptr);
    std::shared_ptr<fx::Object> facemesh_objects_template = gltf_scene->find(tables::kFacemeshTemplate);
    RET_CHECK(facemesh_objects_template);
    templates->children.push_back(facemesh_objects_template);
  }
  for (int i = 0; i < kFacePlaceholders; ++i) {
    auto placeholder = std::make_shared<fx::Object>("face_placeholder_" + std::to_string(i),
                                                    std::vector<std::shared_ptr<fx::Object>>{});
    // Stays hidden until update_faces has a valid face for this slot.
    placeholder->visible = false;
    // The placeholders share the same template objects through their pointers, so a change to one
    // of those objects shows on every face.
    auto objects = std::make_shared<fx::Object>("facemesh_objects", templates->children);
    // Each face has its own pair of buffers, since several faces with different shapes are drawn
    // in the same frame.
    const bgfx::DynamicVertexBufferHandle vb =
        bgfx::createDynamicVertexBuffer(kFaceVertices, fx::PositionTexcoordVertex::layout, BGFX_BUFFER_NONE);
    // 32-bit indices match the mesh data, which update_faces copies over without conversion.
    const bgfx::DynamicIndexBufferHandle ib = bgfx::createDynamicIndexBuffer(kFaceIndices, BGFX_BUFFER_INDEX32);
    std::vector<std::shared_ptr<fx::Primitive>> primitives;
    primitives.push_back(std::make_shared<fx::Primitive>(fx::Primitive::IndexBuffer(ib),
                                                         fx::Primitive::VertexBuffer(vb), shared_material, kFaceState));
    auto mesh = std::make_shared<fx::PrimitiveObject>(std::move(primitives), "facemesh",
                                                      std::vector<std::shared_ptr<fx::Object>>{});
    placeholder->children.push_back(objects);
    placeholder->children.push_back(mesh);
    chain.face_container->children.push_back(placeholder);
  }
  return absl::OkStatus();
}

// Writes the frame's faces into the placeholders by position. All are hidden first, so a face that
// is rejected or has gone away does not leave its last image behind.
absl::Status Calc::update_faces(CalculatorContext* cc) {
  if (!face_container_) return absl::OkStatus();
  for (const auto& child : face_container_->children) child->visible = false;
  // No face packet at this timestamp: no faces.
  if (face_geometries(cc).IsEmpty()) return absl::OkStatus();
  const FaceGeometries& faces = face_geometries(cc).Get();
  for (size_t i = 0; i < faces.size(); ++i) {
    const mediapipe::face_geometry::FaceGeometry& face = faces[i];
    RET_CHECK(i < face_container_->children.size());
    absl::StatusOr<std::array<float, 16>> pose = mediapipe::TransformFromMatrixDataProto(face.pose_transform_matrix());
    if (!pose.ok()) {
      log_once("face pose", "face not drawn: " + std::string(pose.status().message()));
      // Skips this face only; the others keep their own slots because i still advances.
      continue;
    }
    const mediapipe::face_geometry::Mesh3d& mesh_data = face.mesh();
    const uint32_t floats = static_cast<uint32_t>(mesh_data.vertex_buffer_size());
    const uint32_t vertices = floats / kFloatsPerVertex;
    const uint32_t indices = static_cast<uint32_t>(mesh_data.index_buffer_size());
    // 2340 floats are 468 vertices and fit; 2341 are not a whole number of vertices and are
    // refused.
    if (floats % kFloatsPerVertex != 0 || vertices > kFaceVertices || indices > kFaceIndices) {
      log_once("face mesh size", "face not drawn: a mesh of " + std::to_string(floats) + " floats and " +
                                     std::to_string(indices) + " indices does not fit the face buffers");
      continue;
    }
    // The buffer is larger than a small mesh and may still hold an older one, so an index past the
    // vertex count would draw leftover points.
    const bool indices_in_range = std::all_of(mesh_data.index_buffer().begin(), mesh_data.index_buffer().end(),
                                              [vertices](uint32_t index) { return index < vertices; });
    if (!indices_in_range) {
      log_once("face mesh index", "face not drawn: an index at or past its vertex count");
      continue;
    }
    const std::shared_ptr<fx::Object>& placeholder = face_container_->children[i];
    std::memcpy(placeholder->transform.matrix().data(), pose->data(), sizeof(float) * 16);
    // The matrix was written through its raw data, so the object has to be told that its transform
    // changed.
    placeholder->mark_dirty();
    auto mesh = std::dynamic_pointer_cast<fx::PrimitiveObject>(placeholder->find("facemesh"));
    if (mesh && !mesh->primitives.empty()) {
      const std::shared_ptr<fx::Primitive>& primitive = mesh->primitives[0];
      // Assigned on every frame because a rebuild can change the face material.
      primitive->material = face_material_;
      // Hides only the mesh; the template objects of this placeholder still follow the face.
      mesh->visible = face_material_ != nullptr;
      if (indices > 0) {
        // bgfx::copy duplicates the data, which is needed because the packet may be gone by the
        // time the renderer reads it. The size is in bytes, 4 per index.
        bgfx::update(std::get<bgfx::DynamicIndexBufferHandle>(primitive->index_buffer), 0,
                     bgfx::copy(mesh_data.index_buffer().data(), indices * 4));
      }
      if (floats > 0) {
        bgfx::update(std::get<bgfx::DynamicVertexBufferHandle>(primitive->vertex_buffer), 0,
                     bgfx::copy(mesh_data.vertex_buffer().data(), floats * 4));
      }
    }
    // Reached only after every check passed and the transform and buffers were written.
    placeholder->visible = true;
  }
  return absl::OkStatus();
}

// Decides what the main quad draws in this frame, by changing its material instead of rebuilding
// the chain.
absl::Status Calc::select_viewport_material(CalculatorContext* cc) {
  // No be-right-back packet at this timestamp: be-right-back is off.
  const bool brb = !brb_enabled(cc).IsEmpty() && brb_enabled(cc).Get();
  if (!viewport_quad_) return absl::OkStatus();
  auto viewport_quad_primitive_obj = std::dynamic_pointer_cast<fx::PrimitiveObject>(viewport_quad_);
  if (viewport_quad_primitive_obj == nullptr) return absl::OkStatus();
  RET_CHECK(viewport_quad_primitive_obj->primitives.size() > 0);
  const auto& quad = viewport_quad_primitive_obj;
  std::shared_ptr<fx::Material> chosen;
  // Be-right-back wins over skipped inference and also hides the faces, which is why this step has
  // to follow update_faces.
  if (brb) {
    chosen = brb_material_;
    if (face_container_) {
      for (const auto& child : face_container_->children) child->visible = false;
    }
  } else {
    // A missing packet counts as "not skipped", so the full composite is drawn.
    const bool skip = !skip_inference(cc).IsEmpty() && skip_inference(cc).Get();
    // When inference was skipped under BLUR, the previous output stands in for a fresh blur; the
    // other materials always use their composite.
    chosen = skip && effects_config_.preprocess.material == CompositeMaterial::BLUR ? reuse_material_
                                                                                   : composite_material_;
  }
  // build_chain makes the fallback whenever one of the two materials is missing, so the quad gets
  // a material in that case too.
  quad->primitives[0]->material = chosen ? chosen : fallback_material_;
  return absl::OkStatus();
}

MEDIAPIPE_REGISTER_NODE(VelmoraEffectsCompositorCalculator);

}  // namespace velmora
