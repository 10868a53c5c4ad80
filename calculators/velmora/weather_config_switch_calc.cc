// WeatherConfigSwitchCalculator: for each settings record, the first weather
// rule of the active effects configuration that covers the current condition
// and phase of the day (and whose alternative exists) replaces that
// configuration, in a copy, with the named alternative; otherwise the record
// passes unchanged.
#include <cmath>
#include <ctime>
#include <exception>
#include <string>

#include "deps/mediapipe/framework/api2/node.h"
#include "deps/mediapipe/framework/port/logging.h"
#include "velmora/settings/settings.h"
#include "velmora/utils/perf/perf_manager.h"

namespace velmora {

using mediapipe::CalculatorContext;
using mediapipe::CalculatorContract;
using mediapipe::api2::Input;
using mediapipe::api2::Output;

namespace {

constexpr float kMinutesPerDay = 24 * 60;

// The current minute of the day. Kept in float: an override from the
// settings may hold any value, and trunc keeps it whole without a conversion
// that could leave the integer range.
float current_minute(const WeatherConfig& weather) {
  if (weather.time_override.is_valid) {
    return std::trunc(std::trunc(weather.time_override.hour) * 60.0f + weather.time_override.minute);
  }
  const std::tm local = perf::clock().local_now();
  return static_cast<float>(local.tm_hour * 60 + local.tm_min);
}

// Distance between two minutes of the day the short way round, so that a
// window reaching across midnight still holds the minutes on its other side.
float minutes_apart(float a, float b) {
  const float d = std::fmod(std::fabs(a - b), kMinutesPerDay);
  return std::fmin(d, kMinutesPerDay - d);
}

bool fits_time(const WeatherConfig& weather, const WeatherSubconfig& rule) {
  if (!weather.sunrise.is_valid || !weather.sunset.is_valid) return true;
  const float t = current_minute(weather);
  const float sunrise = weather.sunrise.hour * 60.0f + weather.sunrise.minute;
  const float sunset = weather.sunset.hour * 60.0f + weather.sunset.minute;
  const float w = weather.twilight_minutes;
  const bool dawn = w >= minutes_apart(sunrise, t);
  const bool day = t > sunrise + w && t < sunset - w;
  const bool dusk = w >= minutes_apart(sunset, t);
  const bool night = !dawn && !day && !dusk;
  return (dawn && rule.dawn) || (day && rule.day) || (dusk && rule.dusk) || (night && rule.night);
}

}  // namespace

// In a graph file:
//   node {
//     calculator: "WeatherConfigSwitchCalculator"
//     name: "WeatherFilter"
//     input_stream: "VELMORA_CONFIG:cached_config"
//     output_stream: "VELMORA_CONFIG:weather_config"
//   }
class WeatherConfigSwitchCalculator : public mediapipe::api2::Node {
 public:
  static constexpr Input<VelmoraConfig> config_in{"VELMORA_CONFIG"};
  static constexpr Output<VelmoraConfig> config_out{"VELMORA_CONFIG"};
  MEDIAPIPE_NODE_CONTRACT(config_in, config_out);

  static absl::Status UpdateContract(CalculatorContract* cc) {
    RET_CHECK(config_in(cc).IsConnected());
    RET_CHECK(config_out(cc).IsConnected());
    return absl::OkStatus();
  }

  absl::Status Open(CalculatorContext*) override { return absl::OkStatus(); }

  absl::Status Process(CalculatorContext* cc) override {
    VelmoraConfig out(*config_in(cc));
    try {
      const EffectsConfig active = out.active_effects();
      const WeatherConfig& weather = active.weather;
      if (!weather.weathers.empty() && !weather.canonical_name.empty()) {
        for (const WeatherSubconfig& rule : weather.weathers) {
          if (!fits_time(weather, rule)) continue;
          for (const std::string& name : rule.canonical_names) {
            if (name != weather.canonical_name) continue;
            const auto alternative = active.subconfigs.find(rule.subconfig);
            if (alternative == active.subconfigs.end()) continue;
            out.active_effects() = alternative->second;
            config_out(cc).Send(std::move(out));
            return absl::OkStatus();
          }
        }
      }
    } catch (const std::exception& e) {
      // A record built in-process with an index outside its channel list has
      // no rules to apply; it goes on as it came.
      LOG(ERROR) << "settings without a valid active channel (" << e.what() << "); passed unchanged";
    }
    config_out(cc).Send(std::move(out));
    return absl::OkStatus();
  }
};
MEDIAPIPE_REGISTER_NODE(WeatherConfigSwitchCalculator);

}  // namespace velmora
