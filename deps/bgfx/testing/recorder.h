// The recording backend (renderer type Noop): every step a frame carries out is
// appended to a process-wide list, in execution order, for call-order tests.
// Nothing is drawn and read-backs leave their destination untouched.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "deps/bgfx/bgfx.h"

namespace bgfx::testing {

enum class EventKind {
  Init,
  Shutdown,
  FrameBegin,
  Reset,
  Create,   // resource: "texture", "frame_buffer", "shader", "program", "uniform", ...
  Update,   // "texture", "dynamic_vertex_buffer", "dynamic_index_buffer"
  SetName,  // "shader"
  Blit,
  ViewBegin,
  Draw,
  ViewEnd,
  Read,
  Destroy,
  FrameEnd,
};

struct RecordedUniform {
  std::string name;
  std::vector<float> values;  // the floats of every element (Vec4: 4 each, Mat4: 16 each)
};

struct RecordedStage {
  uint8_t stage;
  std::string sampler;  // uniform name of the sampler
  uint16_t texture;
  uint32_t flags;
};

struct RecordedDraw {
  uint16_t program = kInvalidHandle;
  uint32_t depth = 0;
  uint64_t state = 0;
  uint32_t blend_rgba = 0;
  std::vector<float> transform;  // 16 floats per matrix; empty without setTransform
  std::vector<RecordedStage> textures;
  std::vector<RecordedUniform> uniform_updates;  // setUniform calls since the previous submit, in order
  std::vector<RecordedUniform> uniforms;         // every value in force, sorted by name
  uint16_t vertex_buffer = kInvalidHandle;
  bool vertex_dynamic = false;
  uint16_t index_buffer = kInvalidHandle;
  bool index_dynamic = false;
};

struct Event {
  EventKind kind = EventKind::FrameBegin;
  uint32_t frame = 0;
  std::string resource;            // for Create / Update / SetName / Destroy
  uint16_t handle = kInvalidHandle;
  ViewId view = 0;                 // for Blit / ViewBegin / Draw / ViewEnd
  std::string detail;              // readable summary (sizes, formats, flags, names)
  RecordedDraw draw;               // for Draw
  uint16_t frame_buffer = kInvalidHandle;  // ViewBegin: the bound frame buffer
  uint16_t blit_src = kInvalidHandle;      // Blit: source texture (handle is the destination)
};

// Everything recorded since the last clear, oldest first.
std::vector<Event> recorded_events();
void clear_recorded_events();
// One line per event ("frame 3 draw view 10 program 2 depth 0 state 0xf").
std::string describe(const Event& event);

// Lets a test change the capabilities the Noop backend reports: the hook edits
// them at every later init until it is replaced; an empty hook keeps the
// defaults. For tests of code that checks capabilities or lists GPUs.
void set_noop_caps_hook(std::function<void(Caps&)> hook);

}  // namespace bgfx::testing
