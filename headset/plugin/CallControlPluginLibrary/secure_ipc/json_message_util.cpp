/*
 * Translates message records to JSON text and back through a Boost property tree. One name table
 * serves both directions: writing looks a name up by id, and reading uses the inverse map that the
 * constructor builds from it. The id then selects which fields are put into the tree or taken from
 * it, in two switches that must be kept in step. Reading is tolerant: an absent or malformed field
 * keeps its default and is logged, while an unusable text or an unknown name ends as id 0.
 */
#include "headset/plugin/CallControlPluginLibrary/secure_ipc/json_message_util.h"

#include <array>
#include <exception>
#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace ostrel_sdk::internal::secure_ipc {
namespace {

using boost::property_tree::ptree;

// The position is the message id, so the order must follow the MessageId enum. Slot 0 is a filler
// for the id that means no message. A new id needs a name here, a larger array size, the new upper
// bound wherever 23 is tested, and a case in both WriteKeys and ReadKeys.
constexpr std::array<const char*, 24> kNames = {
    "",
    "MSG_SP_LOGIN",
    "MSG_SP_LOG_OUT",
    "MSG_INCOMING_CALL",
    "MSG_OUTGOING_CALL",
    "MSG_ACTIVE_CALL",
    "MSG_SP_MUTE",
    "MSG_HOLD_CALL",
    "MSG_END_CALL",
    "MSG_SP_ACTIVE_DEVICE_CHANGED",
    "MSG_SP_LOGIN_STATUS",
    "MSG_HS_ACCEPT_CALL",
    "MSG_HS_END_CALL",
    "MSG_HS_RESUME_CALL",
    "MSG_HS_REJECT_CALL",
    "MSG_HS_HOLD_CALL",
    "MSG_HS_CALL_MUTE",
    "MSG_HS_REDIAL",
    "MSG_HS_AVAILABLE",
    "MSG_HS_REMOVED",
    "MSG_HS_CONNECTED",
    "MSG_HS_DISCONNECTED",
    "MSG_HS_OFFHOOK",
    "MSG_SYSTEM_INFO",
};

// The texts carry call ids and names and travel enciphered: the log gets
// their size only.
std::string SizeLine(const std::string& text) { return "JSON String: " + std::to_string(text.size()) + " bytes"; }

const char* Flag(bool value) { return value ? "true" : "false"; }

// Reads the keys of one record; each failing key leaves its default and adds
// to the record's error text, and the other keys are still read.
class KeyReader {
 public:
  // Only a reference is kept, so the tree must outlive the reader. ReadKeys meets this by making
  // the reader on its own stack.
  explicit KeyReader(const ptree& tree) : tree_(tree) {}

  // The assignment happens only after get() has returned, so a throw leaves `out` as it was.
  // Catching here, and not around the whole record, is what lets the following keys still be read.
  void Text(const char* key, std::string& out) {
    try {
      out = tree_.get<std::string>(key);
    } catch (const boost::property_tree::ptree_bad_path& e) {
      Fail(key, ", exception caught for bad path: ", e.what());
    } catch (const boost::property_tree::ptree_bad_data& e) {
      Fail(key, "Exception caught for bad data: ", e.what());
    }
  }
  // "1", "0", "true" and "false".
  void Flag(const char* key, bool& out) {
    try {
      // Both spellings have to be understood because WriteKeys sends mute states as "1" or "0" and
      // its other flags as "true" or "false".
      out = tree_.get<bool>(key);
    } catch (const boost::property_tree::ptree_bad_path& e) {
      Fail(key, ", exception caught for bad path: ", e.what());
    } catch (const boost::property_tree::ptree_bad_data& e) {
      Fail(key, "Exception caught for bad data: ", e.what());
    }
  }
  void DeviceKeys(CIPCMessage& m) {
    Text("HeadsetName", m.deviceDetails.headsetName);
    Text("DeviceInstanceId", m.deviceDetails.deviceInstanceId);
    Text("DeviceSerialNo", m.deviceDetails.deviceSerialNo);
    Text("HeadsetPath", m.deviceDetails.headsetPath);
    Text("PID", m.deviceDetails.pid);
    Text("VID", m.deviceDetails.vid);
  }
  const std::string& error() const { return error_; }

 private:
  // Collects the failures so that ReadKeys can log them as one line. Two missing keys give two
  // "While parsing key ..." parts with a ":" between them.
  void Fail(const char* key, const char* kind, const char* what) {
    if (!error_.empty()) error_ += ":";
    error_ += "While parsing key ";
    error_ += key;
    error_ += kind;
    error_ += what;
  }
  const ptree& tree_;
  std::string error_;
};

// The counterpart of KeyReader::DeviceKeys; a key renamed in one must be renamed in the other, or
// the field arrives empty.
void PutDeviceKeys(ptree& t, const CIPCMessage& m) {
  t.put("HeadsetName", m.deviceDetails.headsetName);
  t.put("DeviceInstanceId", m.deviceDetails.deviceInstanceId);
  t.put("DeviceSerialNo", m.deviceDetails.deviceSerialNo);
  t.put("HeadsetPath", m.deviceDetails.headsetPath);
  t.put("PID", m.deviceDetails.pid);
  t.put("VID", m.deviceDetails.vid);
}

// Writes the keys of the record's id after "MessageId"; false for an id that
// has no key set.
bool WriteKeys(ptree& t, const CIPCMessage& m, ISecureIPCLogger* logger) {
  const std::int32_t id = m.messageId;
  // This test also protects the index into kNames below. It comes before the first put(), so a
  // refused id leaves the tree empty.
  if (id < 1 || id > 23) return false;
  if (id == MSG_SYSTEM_INFO && logger != nullptr) logger->Log(3, "CJsonMessageUtil - SystemInformation");
  // put() would read a '.' in a key as a path; none of ours has one.
  t.put("MessageId", kNames[static_cast<std::size_t>(id)]);
  switch (id) {
    case MSG_SP_LOGIN:
    case MSG_SP_LOG_OUT:
      t.put("SoftphoneName", m.softphoneName);
      t.put("OffhookSupport", Flag(m.offhookSupport));
      t.put("RedialSupport", Flag(m.redialSupport));
      break;
    case MSG_INCOMING_CALL:
    case MSG_OUTGOING_CALL:
    case MSG_ACTIVE_CALL:
    case MSG_HOLD_CALL:
    case MSG_END_CALL:
    case MSG_HS_ACCEPT_CALL:
    case MSG_HS_END_CALL:
    case MSG_HS_RESUME_CALL:
    case MSG_HS_REJECT_CALL:
    case MSG_HS_HOLD_CALL:
      t.put("CallId", m.callId);
      break;
    case MSG_SP_MUTE:
      t.put("MuteStatus", m.muteStatus ? "1" : "0");
      break;
    case MSG_SP_ACTIVE_DEVICE_CHANGED:
      t.put("DeviceInstanceId", m.deviceDetails.deviceInstanceId);
      t.put("SupportedDevice", Flag(m.supportedDevice));
      break;
    case MSG_SP_LOGIN_STATUS:
      t.put("Status", Flag(m.status));
      break;
    case MSG_HS_CALL_MUTE:
      t.put("DeviceInstanceId", m.deviceDetails.deviceInstanceId);
      t.put("MuteStatus", m.muteStatus ? "1" : "0");
      break;
    case MSG_SYSTEM_INFO:
      t.put("ProductName", m.productDetails.productName);
      t.put("Version", m.productDetails.version);
      break;
    // A new id without a case of its own would land here and be sent with the six device keys.
    default:  // 17 to 22
      PutDeviceKeys(t, m);
      break;
  }
  return true;
}

// Reads the keys of `id` into `m`; false for an id that has no key set.
bool ReadKeys(const ptree& t, std::int32_t id, CIPCMessage& m, ISecureIPCLogger* logger) {
  // Id 0, which JsonStrToMessage uses for an unusable text, stops here before a key is looked for,
  // so the log gets no list of missing keys.
  if (id < 1 || id > 23) return false;
  if (id == MSG_SYSTEM_INFO && logger != nullptr) logger->Log(3, "IPCSystemInformation Start");
  KeyReader r(t);
  switch (id) {
    case MSG_SP_LOGIN:
    case MSG_SP_LOG_OUT:
      r.Text("SoftphoneName", m.softphoneName);
      r.Flag("OffhookSupport", m.offhookSupport);
      r.Flag("RedialSupport", m.redialSupport);
      break;
    case MSG_INCOMING_CALL:
    case MSG_OUTGOING_CALL:
    case MSG_ACTIVE_CALL:
    case MSG_HOLD_CALL:
    case MSG_END_CALL:
    case MSG_HS_ACCEPT_CALL:
    case MSG_HS_END_CALL:
    case MSG_HS_RESUME_CALL:
    case MSG_HS_REJECT_CALL:
    case MSG_HS_HOLD_CALL:
      r.Text("CallId", m.callId);
      break;
    case MSG_SP_MUTE:
      r.Flag("MuteStatus", m.muteStatus);
      break;
    // A text without PID and VID still gives the instance id and the flag; the two absent fields
    // stay empty and are named in the error line.
    case MSG_SP_ACTIVE_DEVICE_CHANGED:
      r.Text("DeviceInstanceId", m.deviceDetails.deviceInstanceId);
      r.Text("PID", m.deviceDetails.pid);
      r.Text("VID", m.deviceDetails.vid);
      r.Flag("SupportedDevice", m.supportedDevice);
      break;
    case MSG_SP_LOGIN_STATUS:
      r.Flag("Status", m.status);
      break;
    case MSG_HS_CALL_MUTE:
      r.Text("DeviceInstanceId", m.deviceDetails.deviceInstanceId);
      r.Flag("MuteStatus", m.muteStatus);
      break;
    case MSG_SYSTEM_INFO:
      r.Text("ProductName", m.productDetails.productName);
      r.Text("Version", m.productDetails.version);
      break;
    default:
      r.DeviceKeys(m);
      break;
  }
  // Missing keys do not make the record fail. The caller gets true and a partly filled message, so
  // a receiver must be ready for an empty CallId or device field.
  if (!r.error().empty() && logger != nullptr) logger->Log(3, r.error());
  return true;
}

}  // namespace

CJsonMessageUtil::CJsonMessageUtil(ISecureIPCLogger* logger) : logger_(logger) {
  Log(1, "JsonMessageUtil constructor");
  nameToId_.clear();
  // Starts at 1 to keep the filler name out of the map; a text whose MessageId is "" is therefore
  // unknown and not a match for slot 0.
  for (std::int32_t id = 1; id <= 23; ++id) nameToId_.emplace(kNames[static_cast<std::size_t>(id)], id);
}

std::string CJsonMessageUtil::MessageIdToName(std::int32_t id) {
  if (id < 1 || id > 23) return {};
  return kNames[static_cast<std::size_t>(id)];
}

std::string CJsonMessageUtil::MessageToJsonStr(const CIPCMessage& message) {
  Log(1, "MessageToJsonStr");
  ptree tree;
  std::ostringstream out;
  try {
    // The result is not looked at: an id outside 1 to 23 is still turned into text, but one
    // without a MessageId.
    WriteKeys(tree, message, logger_);
    boost::property_tree::write_json(out, tree, true);
  } catch (const std::exception& e) {
    Log(3, std::string("Exception during write_json: ") + e.what());
  }
  std::string text = out.str();
  Log(1, SizeLine(text));
  return text;
}

CIPCMessage CJsonMessageUtil::JsonStrToMessage(const std::string& text) {
  Log(1, SizeLine(text));
  ptree tree;
  try {
    std::istringstream in(text);
    boost::property_tree::read_json(in, tree);
  } catch (const std::exception& e) {
    Log(3, std::string("Exception during read_json: ") + e.what());
    // With an empty tree the MessageId lookup below throws and is logged, so malformed text takes
    // the same path to id 0 as valid JSON that lacks the key.
    tree.clear();
  }
  std::int32_t id = 0;
  try {
    // The name must match exactly, including case: "MSG_HS_END_CALL" gives 12. An unknown name
    // throws nothing and simply leaves id at 0.
    const auto found = nameToId_.find(tree.get<std::string>("MessageId"));
    if (found != nameToId_.end()) id = found->second;
  } catch (const std::exception& e) {
    Log(3, e.what());
  }
  CIPCMessage result;
  // For id 0 the record keeps its defaults and is still returned, so the caller has to check
  // messageId to tell it from a real message.
  if (!ReadKeys(tree, id, result, logger_)) Log(3, "Unhandled Event: " + MessageIdToName(id));
  result.messageId = id;
  return result;
}

void CJsonMessageUtil::Log(int level, const std::string& text) {
  if (logger_ != nullptr) logger_->Log(level, text);
}

}  // namespace ostrel_sdk::internal::secure_ipc
