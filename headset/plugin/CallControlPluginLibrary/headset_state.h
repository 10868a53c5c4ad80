// The headset's output state byte: the call indications the softphone
// handler computes, as one byte of the headset's call-control channel.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_HEADSET_STATE_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_HEADSET_STATE_H_

#include <cstdint>

namespace ccpluginlibrary {

inline constexpr std::uint8_t kHeadsetStateIdle = 0x80;      // set in every written state
inline constexpr std::uint8_t kHeadsetStateOffHook = 0x02;
inline constexpr std::uint8_t kHeadsetStateRinger = 0x09;    // both bits: 0x01 alone does not ring
inline constexpr std::uint8_t kHeadsetStateMute = 0x14;      // both bits together
inline constexpr std::uint8_t kHeadsetStateHold = 0x40;
inline constexpr std::uint8_t kHeadsetStateMuteOnly = kHeadsetStateIdle | kHeadsetStateMute;

constexpr std::uint8_t ComposeHeadsetState(bool offHook, bool hold, bool ringer, bool mute) {
  std::uint8_t state = kHeadsetStateIdle;
  if (offHook) state |= kHeadsetStateOffHook;
  if (hold) state |= kHeadsetStateHold;
  if (ringer) state |= kHeadsetStateRinger;
  if (mute) state |= kHeadsetStateMute;
  return state;
}

}  // namespace ccpluginlibrary

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_HEADSET_STATE_H_
