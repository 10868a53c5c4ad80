// Frame order shared by the backends, the format table, the log sink and the
// release of consumed memory blocks.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "deps/bgfx/src/frame.h"
#include "deps/bgfx/src/memory.h"
#include "deps/bgfx/testing/log_capture.h"

namespace bgfx::detail {
namespace {

// A function-local static is built on first use, so logging works even while other static objects
// are still being constructed.
std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}
// Read and replaced only under log_mutex. An empty function means that lines go to stderr.
std::function<void(const std::string&)>& log_sink() {
  static std::function<void(const std::string&)> sink;
  return sink;
}

struct FormatRow {
  TextureFormat::Enum format;
  const char* name;
  uint8_t bpp;
  bool depth;
  bool srgb_capable;
};

// A format without a row here counts as 0 bits per pixel, not depth and "Unknown", and gets no
// capability bits. D24 is entered with 32 bits, not 24.
constexpr FormatRow kFormats[] = {
    {TextureFormat::A8, "A8", 8, false, false},
    {TextureFormat::R8, "R8", 8, false, false},
    {TextureFormat::R16, "R16", 16, false, false},
    {TextureFormat::R16F, "R16F", 16, false, false},
    {TextureFormat::R32F, "R32F", 32, false, false},
    {TextureFormat::RG8, "RG8", 16, false, false},
    {TextureFormat::RG16, "RG16", 32, false, false},
    {TextureFormat::RG16F, "RG16F", 32, false, false},
    {TextureFormat::RG32F, "RG32F", 64, false, false},
    {TextureFormat::RGB8, "RGB8", 24, false, true},
    {TextureFormat::BGRA8, "BGRA8", 32, false, true},
    {TextureFormat::RGBA8, "RGBA8", 32, false, true},
    {TextureFormat::RGBA16, "RGBA16", 64, false, false},
    {TextureFormat::RGBA16F, "RGBA16F", 64, false, false},
    {TextureFormat::RGBA32F, "RGBA32F", 128, false, false},
    {TextureFormat::D16, "D16", 16, true, false},
    {TextureFormat::D24, "D24", 32, true, false},
    {TextureFormat::D24S8, "D24S8", 32, true, false},
    {TextureFormat::D32, "D32", 32, true, false},
    {TextureFormat::D32F, "D32F", 32, true, false},
};

const FormatRow* find_format(TextureFormat::Enum format) {
  for (const auto& row : kFormats) {
    if (row.format == format) return &row;
  }
  return nullptr;
}

}  // namespace

// The sink runs with log_mutex held, so it must not call log_line itself: the mutex is not
// recursive.
void log_line(const std::string& text) {
  std::lock_guard lock(log_mutex());
  if (log_sink()) {
    log_sink()(text);
  } else {
    std::fprintf(stderr, "bgfx: %s\n", text.c_str());
  }
}

uint8_t bits_per_pixel(TextureFormat::Enum format) {
  const FormatRow* row = find_format(format);
  return row ? row->bpp : 0;
}

bool is_depth_format(TextureFormat::Enum format) {
  const FormatRow* row = find_format(format);
  return row && row->depth;
}

const char* format_name(TextureFormat::Enum format) {
  const FormatRow* row = find_format(format);
  return row ? row->name : "Unknown";
}

// Clears the whole table first, so formats without a row end up as unsupported. With max_samples
// 4, RGBA8 gets every bit used here; with 1, D16 gets just the 2D and frame buffer bits.
void fill_format_caps(Caps& caps, uint32_t max_samples) {
  std::fill(std::begin(caps.formats), std::end(caps.formats), BGFX_CAPS_FORMAT_TEXTURE_NONE);
  for (const auto& row : kFormats) {
    uint16_t bits = BGFX_CAPS_FORMAT_TEXTURE_2D | BGFX_CAPS_FORMAT_TEXTURE_FRAMEBUFFER;
    if (max_samples > 1) bits |= BGFX_CAPS_FORMAT_TEXTURE_FRAMEBUFFER_MSAA | BGFX_CAPS_FORMAT_TEXTURE_MSAA;
    if (!row.depth) bits |= BGFX_CAPS_FORMAT_TEXTURE_MIP_AUTOGEN;
    if (row.srgb_capable) bits |= BGFX_CAPS_FORMAT_TEXTURE_2D_SRGB;
    caps.formats[row.format] = bits;
  }
}

const char* resource_kind_name(ResourceKind kind) {
  switch (kind) {
    case ResourceKind::Texture: return "texture";
    case ResourceKind::FrameBuffer: return "frame_buffer";
    case ResourceKind::Shader: return "shader";
    case ResourceKind::Program: return "program";
    case ResourceKind::Uniform: return "uniform";
    case ResourceKind::VertexBuffer: return "vertex_buffer";
    case ResourceKind::IndexBuffer: return "index_buffer";
    case ResourceKind::DynamicVertexBuffer: return "dynamic_vertex_buffer";
    case ResourceKind::DynamicIndexBuffer: return "dynamic_index_buffer";
  }
  return "?";
}

// The downcast requires that the Memory was created as a MemoryBlock. The callback runs before the
// delete because its arguments are read from the block. Null is accepted, so callers need not
// check optional memory.
void release(const Memory* mem) {
  if (mem == nullptr) return;
  auto* block = const_cast<MemoryBlock*>(static_cast<const MemoryBlock*>(mem));
  if (block->release_fn != nullptr) block->release_fn(block->data, block->user_data);
  delete block;
}

// Runs one queued frame. frame.draws must arrive already sorted by ascending view: next_draw only
// moves forward, so a draw placed after one of a higher view would never be reached in its turn.
// Blits are sorted here instead.
void Backend::execute(Frame& frame) {
  begin_frame(frame);
  for (const Reset& r : frame.resets) reset(r);
  for (const Command& c : frame.commands) apply(c);

  std::vector<const Blit*> blits;
  blits.reserve(frame.blits.size());
  for (const Blit& b : frame.blits) blits.push_back(&b);
  // Sorting must be stable so that blits of one view keep their call order, which matters when one
  // reads what another wrote. Views 2, 0, 2 become 0, 2, 2 with the first 2 still ahead.
  std::stable_sort(blits.begin(), blits.end(), [](const Blit* a, const Blit* b) { return a->view < b->view; });

  // A view runs when it was touched or has a draw; a touched view without draws still goes through
  // begin_view and end_view.
  std::bitset<BGFX_CONFIG_MAX_VIEWS> runs = frame.touched;
  for (const Draw& d : frame.draws) runs.set(d.view);

  size_t next_draw = 0;
  size_t next_blit = 0;
  for (uint32_t id = 0; id < BGFX_CONFIG_MAX_VIEWS; ++id) {
    while (next_blit < blits.size() && blits[next_blit]->view == id) blit(*blits[next_blit++]);
    // Tested after the blits, so a view that has nothing but blits still gets its copies done,
    // without being begun.
    if (!runs.test(id)) continue;
    const ViewState& view = frame.views[id];
    begin_view(ViewId(id), view);
    while (next_draw < frame.draws.size() && frame.draws[next_draw].view == id) {
      draw(frame, frame.draws[next_draw++], view);
    }
    end_view(ViewId(id), view);
  }
  // Reads see the result of all views, and destroys follow them, so a texture can be read back and
  // destroyed in the same frame.
  for (const Read& r : frame.reads) read(r);
  for (const Destroy& d : frame.destroys) destroy(d);
  end_frame(frame);
}

}  // namespace bgfx::detail

namespace bgfx::testing {

// The sink keeps a pointer to this object and replaces the one set before, so lines no longer
// reach stderr while it is installed.
LogCapture::LogCapture() {
  std::lock_guard lock(detail::log_mutex());
  detail::log_sink() = [this](const std::string& line) {
    // log_line already holds log_mutex here, so the order is log_mutex, then mutex_. The readers
    // below take mutex_ alone and cannot deadlock with it.
    std::lock_guard inner(mutex_);
    lines_.push_back(line);
  };
}

// Taking log_mutex waits for a line being delivered, so the sink cannot run on a destroyed object.
// Later lines go to stderr again.
LogCapture::~LogCapture() {
  std::lock_guard lock(detail::log_mutex());
  detail::log_sink() = nullptr;
}

// Returns a copy made under the lock, so the caller can walk it while other threads keep logging.
std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// Looks within single lines: text that spans two logged lines is not found. An empty part matches
// as soon as one line exists.
bool LogCapture::contains(const std::string& part) const {
  std::lock_guard lock(mutex_);
  for (const auto& line : lines_) {
    if (line.find(part) != std::string::npos) return true;
  }
  return false;
}

}  // namespace bgfx::testing
