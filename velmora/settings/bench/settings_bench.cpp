// Cost of reading and writing a settings document, against the JSON library's
// own parse and dump of the same text as the baseline: the ratio shows what the
// typed conversion adds on top of the text work every message needs anyway.
#include <string>

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include "testkit/bench_ratio/bench_ratio.h"
#include "velmora/settings/settings.h"

namespace {

using nlohmann::json;

// A record as the controller sends it: defaults with a few effects set, one
// overlay and one weather rule with its subconfiguration.
velmora::VelmoraConfig typical_record() {
  velmora::VelmoraConfig c;
  velmora::EffectsConfig& e = c.effects_config_channels[0];
  e.preprocess.material = velmora::CompositeMaterial::BLUR;
  e.preprocess.background_path = "/home/user/backgrounds/office.jpg";
  e.postprocess.vignette = true;
  velmora::OverlayConfig overlay;
  overlay.unique_id = "confetti";
  overlay.video_color = "overlays/confetti.mp4";
  e.scene.overlay_groups.push_back(overlay);
  velmora::WeatherSubconfig rule;
  rule.canonical_names = {"rain"};
  rule.day = true;
  rule.subconfig = "rainy";
  e.weather.weathers.push_back(rule);
  e.subconfigs.emplace("rainy", velmora::EffectsConfig());
  return c;
}

const std::string& typical_text() {
  static const std::string text = json(typical_record()).dump();
  return text;
}

void BM_ParseOnly(benchmark::State& state) {
  const std::string& text = typical_text();
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseOnly);

void BM_ReadRecord(benchmark::State& state) {
  const std::string& text = typical_text();
  for (auto _ : state) benchmark::DoNotOptimize(json::parse(text).get<velmora::VelmoraConfig>());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadRecord);

void BM_DumpOnly(benchmark::State& state) {
  const json document = json::parse(typical_text());
  for (auto _ : state) benchmark::DoNotOptimize(document.dump());
}
BENCHMARK(BM_DumpOnly);

void BM_WriteRecord(benchmark::State& state) {
  const velmora::VelmoraConfig record = typical_record();
  for (auto _ : state) benchmark::DoNotOptimize(json(record).dump());
}
BENCHMARK(BM_WriteRecord);

PARLUNE_BENCHMARK_BASELINE(BM_ReadRecord, BM_ParseOnly);
PARLUNE_BENCHMARK_BASELINE(BM_WriteRecord, BM_DumpOnly);

}  // namespace
