// Fields and enciphering of pipe messages.
#include <cstring>
#include <vector>

#include "common/encoding/encoding.h"
#include "common/encoding/secure_string.h"
#include "headset/host/datarouter.h"
#include "headset/host/eventdatahandler.h"

// The position is the event's index, and callers pass it as a number: SendLogMessage sends 26,
// which is logMessage. Inserting or reordering names changes what such numbers mean; the length 42
// is repeated in AppendEventName's range check.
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

// The name goes first and so gets no delimiter. An index outside 0 to 41 adds nothing, and fields
// appended afterwards then make the message begin with '|'.
void CEventDataHandler::AppendEventName(std::string& message, int index) {
  if (index < 0 || index >= 42) return;
  const char* name = kHostEventNames[index];
  message += dvo::base64Encode(name, std::strlen(name), false);
}

// Sends the low 16 bits, low byte first: 300 (0x012C) gives the bytes 2C 01. Higher bits are
// dropped, so 65537 arrives as 1. The Base64 alphabet has no '|', so an encoded field cannot be
// cut in the middle.
void CEventDataHandler::AppendShortField(std::string& message, int value) {
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value & 0xFF), static_cast<std::uint8_t>((value >> 8) & 0xFF)};
  message += kDelimiter;
  message += dvo::base64Encode(bytes, 2, false);
}

void CEventDataHandler::AppendIntField(std::string& message, std::int32_t value) {
  // Unsigned, so that shifting a negative value is well defined and keeps its two's complement
  // bytes: -2 gives FE FF FF FF.
  const auto u = static_cast<std::uint32_t>(value);
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(u), static_cast<std::uint8_t>(u >> 8),
                                 static_cast<std::uint8_t>(u >> 16), static_cast<std::uint8_t>(u >> 24)};
  message += kDelimiter;
  message += dvo::base64Encode(bytes, 4, false);
}

void CEventDataHandler::AppendTextField(std::string& message, const char* text) {
  // A null text adds no field at all, not even the delimiter, so the receiver sees fewer fields.
  // An empty text does add one, with nothing after the '|'.
  if (text == nullptr) return;
  message += kDelimiter;
  message += dvo::base64Encode(text, std::strlen(text), false);
}

// Encodes the raw byte, not its digits: the value 1 becomes the single byte 01.
void CEventDataHandler::AppendByteField(std::string& message, char value) {
  message += kDelimiter;
  message += dvo::base64Encode(&value, 1, false);
}

std::string CEventDataHandler::EncryptToBase64(const std::string& plain) {
  // An empty text stays empty instead of becoming an enciphered record.
  if (plain.empty()) return {};
  return dvo::EncryptedString(plain).toBase64();
}

std::string CEventDataHandler::DecryptFromBase64(const std::string& message) {
  const dvo::EncryptedString record = dvo::EncryptedString::fromBase64(message);
  dvo::SecureBuffer plain;
  record.decryptTo(plain);
  if (plain.empty()) return {};
  // Anything after a first NUL is dropped; the size bounds the search when there is none.
  return std::string(plain.c_str(), strnlen(plain.c_str(), plain.size()));
}

void CEventDataHandler::AppendTwoTextFields(std::string& message, const char* a, const char* b) {
  AppendTextField(message, a);
  AppendTextField(message, b);
}

void CEventDataHandler::AppendTextAndByteFields(std::string& message, const char* text, char value) {
  AppendTextField(message, text);
  AppendByteField(message, value);
}

void CEventDataHandler::AppendTextAndIntFields(std::string& message, const char* text, std::int32_t value) {
  AppendTextField(message, text);
  AppendIntField(message, value);
}

// Four fields when both texts are given; each null text leaves one out and moves the later ones
// forward.
void CEventDataHandler::AppendRequestFields(std::string& message, std::int32_t a, const char* b, const char* c,
                                            std::int32_t d) {
  AppendIntField(message, a);
  AppendTextField(message, b);
  AppendTextField(message, c);
  AppendIntField(message, d);
}

void CEventDataHandler::AppendTextAndShortFields(std::string& message, const char* text, int value) {
  AppendTextField(message, text);
  AppendShortField(message, value);
}

void CEventDataHandler::AppendShortAndIntListFields(std::string& message, int value, std::int32_t* const* list,
                                                    std::int32_t count) {
  AppendShortField(message, value);
  // `count` itself is not sent, and skipped entries leave no gap: {7, null, 9} with count 3 adds
  // two fields. A null list or a count of zero or less adds only the short field.
  for (std::int32_t i = 0; list != nullptr && i < count; ++i) {
    // An entry the plug-in left empty has no value to send.
    if (list[i] != nullptr) AppendIntField(message, *list[i]);
  }
}

void CEventDataHandler::AppendShortAndTextFields(std::string& message, int value, const char* text) {
  AppendShortField(message, value);
  AppendTextField(message, text);
}

void CEventDataHandler::AppendTwoIntFields(std::string& message, std::int32_t a, std::int32_t b) {
  AppendIntField(message, a);
  AppendIntField(message, b);
}

void CEventDataHandler::SendMessage(const std::string& plain) {
  // The joined message is enciphered as one piece, delimiters included; without a router it is
  // dropped and the caller is not told.
  if (dataRouter_) dataRouter_->SendDataToParlune(EncryptToBase64(plain));
}

void CEventDataHandler::SendEvent(int index) {
  std::string m;
  AppendEventName(m, index);
  SendMessage(m);
}

// With a null text this sends the same message as SendEvent: the name alone.
void CEventDataHandler::SendEventWithText(int index, const char* text) {
  std::string m;
  AppendEventName(m, index);
  AppendTextField(m, text);
  SendMessage(m);
}

void CEventDataHandler::SendEventWithTwoTexts(int index, const char* a, const char* b) {
  std::string m;
  AppendEventName(m, index);
  AppendTwoTextFields(m, a, b);
  SendMessage(m);
}

void CEventDataHandler::SendEventWithThreeTexts(int index, const char* a, const char* b, const char* c) {
  std::string m;
  AppendEventName(m, index);
  AppendTwoTextFields(m, a, b);
  AppendTextField(m, c);
  SendMessage(m);
}

void CEventDataHandler::SendEventWithInt(int index, std::int32_t value) {
  std::string m;
  AppendEventName(m, index);
  AppendIntField(m, value);
  SendMessage(m);
}

void CEventDataHandler::SendEventWithTextAndInt(int index, const char* text, std::int32_t value) {
  std::string m;
  AppendEventName(m, index);
  AppendTextAndIntFields(m, text, value);
  SendMessage(m);
}

void CEventDataHandler::SendEventWithShort(int index, int value) {
  std::string m;
  AppendEventName(m, index);
  AppendShortField(m, value);
  SendMessage(m);
}

void CEventDataHandler::SendLogMessage(std::int32_t level, const char* text) {
  std::string m;
  AppendEventName(m, 26);
  AppendIntField(m, level);
  AppendTextField(m, text);
  SendMessage(m);
}

std::string MaskedForLog(const char* text) {
  if (text == nullptr) return "NULL";
  // One '*' per byte, so the length still shows and a character of several UTF-8 bytes gives
  // several stars.
  return std::string(std::strlen(text), '*');
}

std::string SizeForLog(const char* text) {
  if (text == nullptr) return "NULL";
  // Gives the length in place of the text: "abc" becomes "<3 bytes>".
  return "<" + std::to_string(std::strlen(text)) + " bytes>";
}
