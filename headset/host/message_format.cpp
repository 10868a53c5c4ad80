// Fields and enciphering of pipe messages.
#include <cstring>
#include <vector>

#include "headset/foundation/encoding.h"
#include "headset/foundation/secure_string.h"
#include "headset/host/eventdatahandler.h"

const char* const kHostEventNames[42] = {
    "getAllCallInfo",      "getVoicemails",        "getSubscriberInfo",
    "makeCall",            "answerCall",           "answerCallWithDeviceType",
    "endCall",             "sendDigit",            "microphoneAudioMute",
    "microphoneAudioUnmute", "isMicrophoneMuted",  "startVideo",
    "stopVideo",           "isVideoSending",       "speakerVolumeUp",
    "speakerVolumeDown",   "onDeviceMicrophoneVolumeChanged", "onDeviceSpeakerVolumeChanged",
    "hold",                "resume",               "redial",
    "activeDeviceChanged", "audioDisconnected",    "rejectCall",
    "dialVoicemail",       "setDefaultDeviceType", "logMessage",
    "notifySettings",      "checkVersion",         "upgradeResult",
    "sendHttpRequest",     "checkNewVersionFirmware", "resetResponse",
    "onHeadsetControlUpdate", "settingsReady",     "headsetToUIChannel",
    "returnHeadsetConfig", "returnSetHeadsetConfig", "returnHeadsetFirmwareVersion",
    "returnHeadsetCapabilityByDeviceId", "returnHeadsetControlChange", "returnSettingsPage",
};

namespace {
constexpr char kDelimiter = '|';
}

void CEventDataHandler::AppendEventName(std::string& message, int index) {
  if (index < 0 || index >= 42) return;
  const char* name = kHostEventNames[index];
  message += dvo::base64Encode(name, std::strlen(name), false);
}

void CEventDataHandler::AppendShortField(std::string& message, int value) {
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value & 0xFF), static_cast<std::uint8_t>((value >> 8) & 0xFF)};
  message += kDelimiter;
  message += dvo::base64Encode(bytes, 2, false);
}

void CEventDataHandler::AppendIntField(std::string& message, std::int32_t value) {
  const auto u = static_cast<std::uint32_t>(value);
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                                 static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
  message += kDelimiter;
  message += dvo::base64Encode(bytes, 4, false);
}

void CEventDataHandler::AppendTextField(std::string& message, const char* text) {
  if (text == nullptr) return;
  message += kDelimiter;
  message += dvo::base64Encode(text, std::strlen(text), false);
}

void CEventDataHandler::AppendByteField(std::string& message, char value) {
  message += kDelimiter;
  message += dvo::base64Encode(&value, 1, false);
}

std::string CEventDataHandler::EncryptToBase64(const std::string& plain) {
  if (plain.empty()) return {};
  return dvo::EncryptedString(plain).toBase64();
}

std::string CEventDataHandler::DecryptFromBase64(const std::string& message) {
  const dvo::EncryptedString record = dvo::EncryptedString::fromBase64(message);
  dvo::SecureBuffer plain;
  record.decryptTo(plain);
  if (plain.empty()) return {};
  return std::string(plain.c_str(), strnlen(plain.c_str(), plain.size()));
}
