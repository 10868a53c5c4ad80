// Stand-ins, for the test programs only, of calculators that the effects
// graph names but that no library registers yet.
#ifndef VELMORA_ARCH_TESTS_EFFECTS_GRAPH_FAKES_H_
#define VELMORA_ARCH_TESTS_EFFECTS_GRAPH_FAKES_H_

namespace velmora::test {

// Registers, under "VelmoraEffectsCompositorCalculator", a compositor with
// the GPU compositor's ports that returns, at the frame texture's timestamp,
// a BGRA copy of the frame (what the real one draws for the default
// passthrough settings). It needs bgfx up, as the texture upload does. Does
// nothing when the name is registered already. Call before building a
// graph.
void register_fake_compositor_if_missing();

}  // namespace velmora::test

#endif  // VELMORA_ARCH_TESTS_EFFECTS_GRAPH_FAKES_H_
