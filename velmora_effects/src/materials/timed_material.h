// TimedMaterial: the base of animated materials. Before every draw it hands
// its program the compositor's two time slots and a phase drawn once at
// construction ("u_time_pack": x = second slot, y = first slot, z = phase in
// [0, 20000), w = 0), so two animated materials made at different moments
// run out of step. The phase is seeded from the wall time of `clock`.
//
// RainMaterial: a rain overlay over its input (owned: a raw handle is
// destroyed with the material), with the strength in "u_rain_intensity".x.
//
// Thread rules: as every material (material.h); submit reads the process-wide
// compositor's clock on its worker, the only thread that writes it.
#ifndef VELMORA_EFFECTS_SRC_MATERIALS_TIMED_MATERIAL_H_
#define VELMORA_EFFECTS_SRC_MATERIALS_TIMED_MATERIAL_H_

#include <array>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "velmora_effects/src/materials/material.h"

namespace velmora::effects {

class TimedMaterial : public Material {
 public:
  TimedMaterial(const std::string& vertex_shader, const std::string& fragment_shader,
                std::vector<MaterialInput> inputs, const std::string& name,
                const platform::Clock& clock = platform::Clock::real());
  ~TimedMaterial() override;
  void submit(bgfx::ViewId view, uint32_t depth, uint8_t flags) override;

  std::array<float, 4> time_pack{};
  bgfx::UniformHandle u_time_pack = BGFX_INVALID_HANDLE;
};

class RainMaterial : public TimedMaterial {
 public:
  RainMaterial(TextureSource input, float intensity, const platform::Clock& clock = platform::Clock::real());
  ~RainMaterial() override;
  void submit(bgfx::ViewId view, uint32_t depth, uint8_t flags) override;

  std::array<float, 4> intensity{};
  bgfx::UniformHandle u_rain_intensity = BGFX_INVALID_HANDLE;
};

}  // namespace velmora::effects

#endif  // VELMORA_EFFECTS_SRC_MATERIALS_TIMED_MATERIAL_H_
