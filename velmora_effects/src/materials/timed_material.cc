/*
 * Feeds animated shaders their time values, and the rain shader its strength, through bgfx
 * uniforms. The phase is drawn once at construction and stays in the time vector, while the two
 * clock values are refreshed at each submit. Submission runs from the most derived class down:
 * rain uploads its strength, the timed base uploads the time vector, and the common base binds the
 * inputs and draws.
 */
#include "velmora_effects/src/materials/timed_material.h"

#include <chrono>
#include <cmath>
#include <random>
#include <ratio>
#include <utility>

#include "platform/clock.h"
#include "velmora_effects/src/compositor.h"

namespace velmora::effects {
namespace {

// The low 32 bits of the wall time in 100-ns ticks since 1970.
uint32_t phase_seed(const platform::Clock& clock) {
  using Ticks = std::chrono::duration<int64_t, std::ratio<1, 10000000>>;
  const auto ticks = std::chrono::duration_cast<Ticks>(clock.system_now().time_since_epoch()).count();
  // Keeping 32 bits makes the seed wrap about every 429 seconds (2^32 ticks of 100 ns); two
  // materials made on the same tick get the same phase.
  return uint32_t(uint64_t(ticks));
}

float draw_phase(const platform::Clock& clock) {
  std::mt19937 engine(phase_seed(clock));
  std::uniform_real_distribution<double> distribution(0.0, 20000.0);
  // Floats just below 20000 are 1/512 apart, so a draw of 19999.9995 narrows to 20000 and is
  // returned as about 19999.998.
  const float phase = float(distribution(engine));
  // A draw just below 20000 would round up to it.
  return phase < 20000.0f ? phase : std::nextafter(20000.0f, 0.0f);
}

std::vector<MaterialInput> rain_inputs(TextureSource input) {
  std::vector<MaterialInput> list;
  list.push_back(make_input(std::move(input), "s_input", true));
  return list;
}

}  // namespace

TimedMaterial::TimedMaterial(const std::string& vertex_shader, const std::string& fragment_shader,
                             std::vector<MaterialInput> inputs_in, const std::string& name_in,
                             const platform::Clock& clock)
    : Material(vertex_shader, fragment_shader, std::move(inputs_in), name_in) {
  u_time_pack = bgfx::createUniform("u_time_pack", bgfx::UniformType::Vec4, 1);
  time_pack[2] = draw_phase(clock);
}

TimedMaterial::~TimedMaterial() {
  if (bgfx::isValid(u_time_pack)) bgfx::destroy(u_time_pack);
}

void TimedMaterial::submit(bgfx::ViewId view, uint32_t depth, uint8_t flags) {
  // Without a compositor the two slots keep their last values, which are zeros until a first read.
  if (const std::shared_ptr<Compositor> compositor = compositor_singleton) {
    time_pack[0] = compositor->clock.slots[1];
    time_pack[1] = compositor->clock.slots[0];
  }
  bgfx::setUniform(u_time_pack, time_pack.data(), 1);
  Material::submit(view, depth, flags);
}

RainMaterial::RainMaterial(TextureSource input, float intensity_in, const platform::Clock& clock)
    : TimedMaterial("view_space/view_space.vs", "view_space/rain.fs", rain_inputs(std::move(input)), "rain_material",
                    clock) {
  u_rain_intensity = bgfx::createUniform("u_rain_intensity", bgfx::UniformType::Vec4, 1);
  intensity[0] = intensity_in;
}

RainMaterial::~RainMaterial() {
  if (bgfx::isValid(u_rain_intensity)) bgfx::destroy(u_rain_intensity);
}

void RainMaterial::submit(bgfx::ViewId view, uint32_t depth, uint8_t flags) {
  // Set before the base submits, since bgfx applies uniform values to the draw that the submit
  // issues.
  bgfx::setUniform(u_rain_intensity, intensity.data(), 1);
  TimedMaterial::submit(view, depth, flags);
}

}  // namespace velmora::effects
