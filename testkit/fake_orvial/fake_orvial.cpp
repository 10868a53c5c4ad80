// fake_orvial: plays the team-messaging client's side of a migration channel.
//
//   fake_orvial --settings FILE --channel ID --email ADDRESS --report FILE
//               --script STEP[,STEP...] [--timeout-ms N] [--plain-out DIR]
//   fake_orvial --settings FILE --url LAUNCH_URL --report FILE --script ...
//
// With --url, the e-mail address and the channel id come from the launch
// address's "emailAddress" and "ipc_id" query values (percent escapes
// decoded), as the client reads them when it is started by that address.
//
// It builds the channel key from the same inputs as the service (the agreed
// constant and handler id of the settings file, the e-mail address, this
// user's name, the first adapter's address, the channel id), opens the rings
// the other way round ("O2P_" + id written, "P2O_" + id read), deciphers what
// arrives and writes one report line per received item, in order:
//   ready | finished | state <n> | key <hex text> | path <hex text> | type <n>
// Steps, run in order:
//   wait:<n>          wait until n items were reported in all
//   ready | finished  send that message
//   state:<n>         send a verdict with value n
//   type:<n>          send a message of type n (any 16-bit value)
//   stream:<t>:<hex>  send the text (hex digits) as a string stream of type t
//   announce:<t>:<n>  announce a stream of type t and n bytes, send no chunk
//   foreign           send a Ready under another handler id
//   garbage           send a Ready enciphered under another key
//   chunk             send a chunk of a stream that was never announced
//   sleep:<ms>        pause
//   verify            read the export folder and data key received so far
//                     (export_reader.h), writing the plain files into the
//                     --plain-out folder; send verdict 0 when everything
//                     deciphers and the document parses, else 2; report
//                     "verify <n>"
// Exit: 0 done, 2 bad arguments, 3 a wait timed out, 4 the channel failed.
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/random.h"
#include "testkit/fake_orvial/export_reader.h"
#include "testkit/fake_orvial/peer_channel.h"
#include "testkit/fake_orvial/peer_rings.h"
#include "testkit/fake_orvial/wire.h"

namespace {

std::string toHex(const std::string& text) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : text) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

bool fromHex(const std::string& hex, std::string& out) {
  if (hex.size() % 2 != 0) return false;
  out.clear();
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = hex.substr(i, 2);
    const long value = std::strtol(pair.c_str(), &end, 16);
    if (end != pair.c_str() + 2) return false;
    out.push_back(static_cast<char>(value));
  }
  return true;
}

class Report {
 public:
  explicit Report(const std::string& path) : out_(path, std::ios::trunc) {}
  bool ok() const { return static_cast<bool>(out_); }
  void add(const std::string& line) {
    std::lock_guard lock(mutex_);
    out_ << line << '\n';
    out_.flush();
    ++count_;
    changed_.notify_all();
  }
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::ofstream out_;
  std::size_t count_ = 0;
};

std::string argument(int argc, char** argv, const std::string& name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return {};
}

std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  std::string part;
  while (std::getline(stream, part, separator)) parts.push_back(part);
  return parts;
}

// "%41" -> "A"; a broken escape stays as it stands.
std::string percentDecode(const std::string& text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The decoded value of `name` in the address's query; the first one wins.
std::string queryValue(const std::string& url, const std::string& name) {
  const std::size_t query = url.find('?');
  if (query == std::string::npos) return {};
  std::string rest = url.substr(query + 1);
  const std::size_t fragment = rest.find('#');
  if (fragment != std::string::npos) rest.resize(fragment);
  for (const std::string& pair : split(rest, '&')) {
    const std::size_t equals = pair.find('=');
    if (equals != std::string::npos && pair.substr(0, equals) == name) return percentDecode(pair.substr(equals + 1));
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  const std::string settingsPath = argument(argc, argv, "--settings");
  const std::string url = argument(argc, argv, "--url");
  const std::string channelId = url.empty() ? argument(argc, argv, "--channel") : queryValue(url, "ipc_id");
  const std::string email = url.empty() ? argument(argc, argv, "--email") : queryValue(url, "emailAddress");
  const std::string reportPath = argument(argc, argv, "--report");
  const std::string script = argument(argc, argv, "--script");
  const std::string timeoutText = argument(argc, argv, "--timeout-ms");
  const std::string plainOut = argument(argc, argv, "--plain-out");
  const auto timeout = std::chrono::milliseconds(timeoutText.empty() ? 5000 : std::atoi(timeoutText.c_str()));
  if (settingsPath.empty() || channelId.empty() || reportPath.empty()) {
    std::fprintf(stderr, "usage: fake_orvial --settings FILE --channel ID --email ADDRESS --report FILE --script STEPS\n");
    return 2;
  }
  fake_orvial::PeerSettings settings;
  std::string error;
  if (!fake_orvial::readSettings(settingsPath, settings, error)) {
    std::fprintf(stderr, "fake_orvial: %s\n", error.c_str());
    return 2;
  }
  Report report(reportPath);
  if (!report.ok()) return 2;

  const std::string key = fake_orvial::channelKey(settings.keyConstant, email, fake_orvial::userName(),
                                                 fake_orvial::adapterText(), channelId);
  fake_orvial::Receiver receiver(key);
  fake_orvial::Sender sender(key);
  if (!sender.open(fake_orvial::kServiceReadsPrefix + channelId) ||
      !receiver.open(fake_orvial::kServiceWritesPrefix + channelId)) {
    return 4;
  }
  const std::string handlerId = settings.handlerId;
  std::mutex receivedMutex;
  std::string receivedKey;
  std::string receivedPath;
  receiver.start([&](const std::string& id, const fake_orvial::Message& message) {
    if (id != handlerId) return;
    switch (message.type) {
      case fake_orvial::kReady:
        report.add("ready");
        break;
      case fake_orvial::kFinished:
        report.add("finished");
        break;
      case fake_orvial::kOrvialState:
        report.add("state " + std::to_string(message.value));
        break;
      case fake_orvial::kDataKey:
      case fake_orvial::kDataPath: {
        const std::string label = message.type == fake_orvial::kDataKey ? "key " : "path ";
        const bool isKey = message.type == fake_orvial::kDataKey;
        receiver.expectStream(message.name, message.value, [&, label, isKey](const std::string& text) {
          {
            std::lock_guard lock(receivedMutex);
            (isKey ? receivedKey : receivedPath) = text;
          }
          report.add(label + toHex(text));
        });
        break;
      }
      default:
        report.add("type " + std::to_string(message.type));
        break;
    }
  });

  auto sendType = [&](const std::string& id, int type, std::uint32_t value) {
    fake_orvial::Message message;
    message.type = static_cast<std::int16_t>(type);
    message.value = value;
    return sender.send(id, message);
  };
  // Writers opened by "garbage" stay until the end, so the ring's names stay
  // with the main sender.
  std::vector<std::unique_ptr<fake_orvial::Sender>> strangers;
  int exitCode = 0;
  for (const std::string& step : split(script, ',')) {
    const std::vector<std::string> parts = split(step, ':');
    if (parts.empty()) continue;
    const std::string& verb = parts[0];
    bool ok = true;
    if (verb == "wait" && parts.size() == 2) {
      if (!report.waitFor(static_cast<std::size_t>(std::atoi(parts[1].c_str())), timeout)) {
        exitCode = 3;
        break;
      }
    } else if (verb == "ready") {
      ok = sendType(handlerId, fake_orvial::kReady, 0);
    } else if (verb == "finished") {
      ok = sendType(handlerId, fake_orvial::kFinished, 0);
    } else if (verb == "state" && parts.size() == 2) {
      ok = sendType(handlerId, fake_orvial::kOrvialState,
                    static_cast<std::uint32_t>(std::strtoul(parts[1].c_str(), nullptr, 10)));
    } else if (verb == "type" && parts.size() == 2) {
      ok = sendType(handlerId, std::atoi(parts[1].c_str()), 0);
    } else if (verb == "stream" && parts.size() >= 2) {
      std::string text;
      if (!fromHex(parts.size() == 3 ? parts[2] : std::string(), text)) return 2;
      ok = sender.sendString(handlerId, static_cast<std::int16_t>(std::atoi(parts[1].c_str())), text);
    } else if (verb == "announce" && parts.size() == 3) {
      fake_orvial::Message message;
      message.type = static_cast<std::int16_t>(std::atoi(parts[1].c_str()));
      message.value = static_cast<std::uint32_t>(std::strtoul(parts[2].c_str(), nullptr, 10));
      message.name = fake_orvial::newGuidText();
      ok = sender.send(handlerId, message);
    } else if (verb == "foreign") {
      ok = sendType(fake_orvial::newGuidText(), fake_orvial::kReady, 0);
    } else if (verb == "garbage") {
      std::string otherKey(32, '\0');
      platform::random::secure_bytes(otherKey.data(), otherKey.size());
      // Same ring, another key: a second writer on it.
      auto& other = strangers.emplace_back(std::make_unique<fake_orvial::Sender>(otherKey));
      fake_orvial::Message message;
      message.type = fake_orvial::kReady;
      ok = other->open(fake_orvial::kServiceReadsPrefix + channelId) && other->send(handlerId, message);
    } else if (verb == "chunk") {
      ok = sendType(fake_orvial::newGuidText(), fake_orvial::kReady, 0);
    } else if (verb == "verify") {
      std::string keyText, folder, failure;
      {
        std::lock_guard lock(receivedMutex);
        keyText = receivedKey;
        folder = receivedPath;
      }
      const bool read = fake_orvial::readExport(keyText, folder, plainOut, failure);
      if (!read) std::fprintf(stderr, "fake_orvial: %s\n", failure.c_str());
      const std::uint32_t verdict = read ? 0 : 2;
      report.add("verify " + std::to_string(verdict));
      ok = sendType(handlerId, fake_orvial::kOrvialState, verdict);
    } else if (verb == "sleep" && parts.size() == 2) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(parts[1].c_str())));
    } else {
      std::fprintf(stderr, "fake_orvial: unknown step %s\n", step.c_str());
      return 2;
    }
    if (!ok) {
      exitCode = 4;
      break;
    }
  }
  receiver.close();
  strangers.clear();
  sender.close();
  return exitCode;
}
