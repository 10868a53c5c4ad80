// fake_ulkora_connect: the maker's desktop application as a simulator for
// the plug-in's vendor link. It makes the shared area, runs a server cycle
// every 100 ms (heartbeat, lock, read, write) and takes commands on stdin,
// one per line, answering "ok [...]" or "err <reason>" on stdout; every
// message it deciphers goes to stderr as "message: <text>".
//
//   fake_ulkora_connect [--v1] [--area NAME] [--lock NAME] [--area-size N]
//
// Settings (server id, key constants) come from the plug-in's settings file.
// Commands (hex: the bytes as hexadecimal digits):
//   v1 on|off               answer later requests with version 1.0 or 2.0
//   heartbeat on|off        stop or restart the heartbeat
//   wait-received N MS      wait until N records were read; "ok <count>"
//   handshakes              "ok <requests answered>"
//   messages                "ok <n> <hex>..." the deciphered texts
//   send-json HEX           enciphered to the latest client
//   send-plain HEX          plain text to the latest client
//   send-raw SENDER|- LEN|- 0|1 HEX   another sender id, a length field of
//                           its own, enciphered or not
//   quit
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "headset/plugin/CallControlPluginLibrary/secure_ipc/vendor_link_settings.h"
#include "platform/clock.h"
#include "testkit/fake_ulkora_connect/fake_ulkora_server.h"

namespace {

std::string ToHex(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (const unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::optional<std::string> FromHex(const std::string& hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = std::stoi(hex.substr(i, 1), nullptr, 16);
    const int lo = std::stoi(hex.substr(i + 1, 1), nullptr, 16);
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             platform::Clock::real().steady_now().time_since_epoch())
      .count();
}

}  // namespace

int main(int argc, char** argv) {
  testkit::FakeUlkoraServer::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--v1") {
      options.answerVersion1 = true;
    } else if (arg == "--area" && i + 1 < argc) {
      options.areaName = argv[++i];
    } else if (arg == "--lock" && i + 1 < argc) {
      options.lockName = argv[++i];
    } else if (arg == "--area-size" && i + 1 < argc) {
      options.areaSize = static_cast<std::size_t>(std::stoul(argv[++i]));
    } else {
      std::fprintf(stderr, "fake_ulkora_connect: unknown argument %s\n", arg.c_str());
      return 2;
    }
  }
  std::vector<std::string> problems;
  const auto settings = ostrel_sdk::internal::secure_ipc::VendorLinkSettings::Load(problems);
  for (const auto& p : problems) std::fprintf(stderr, "fake_ulkora_connect: settings: %s\n", p.c_str());
  options.serverId = settings.serverId;
  options.keyConstantA = settings.keyConstantA;
  options.keyConstantB = settings.keyConstantB;

  testkit::FakeUlkoraServer server(options);
  std::error_code ec;
  if (!server.Start(ec)) {
    std::fprintf(stderr, "fake_ulkora_connect: cannot make the area: %s\n", ec.message().c_str());
    return 1;
  }
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    std::size_t printed = 0;
    while (!stop.load()) {
      server.Step(NowMs());
      const auto messages = server.Messages();
      for (; printed < messages.size(); ++printed) {
        std::fprintf(stderr, "message: %s\n", messages[printed].c_str());
        std::fflush(stderr);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::cout << "ok ready" << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    std::string answer = "ok";
    try {
      if (cmd == "quit") {
        std::cout << "ok" << std::endl;
        break;
      } else if (cmd == "v1" || cmd == "heartbeat") {
        std::string onoff;
        in >> onoff;
        if (cmd == "v1") {
          server.SetAnswerVersion1(onoff == "on");
        } else {
          server.SetHeartbeat(onoff == "on");
        }
      } else if (cmd == "wait-received") {
        std::size_t n = 0;
        int ms = 0;
        in >> n >> ms;
        answer = server.WaitReceived(n, ms) ? "ok " + std::to_string(server.ReceivedRecords().size())
                                            : "err timeout";
      } else if (cmd == "handshakes") {
        answer = "ok " + std::to_string(server.Handshakes());
      } else if (cmd == "messages") {
        const auto messages = server.Messages();
        answer = "ok " + std::to_string(messages.size());
        for (const auto& m : messages) answer += " " + ToHex(m);
      } else if (cmd == "send-json" || cmd == "send-plain") {
        std::string hex;
        in >> hex;
        const auto text = FromHex(hex);
        const bool sent = text && (cmd == "send-json" ? server.SendJson(*text) : server.SendPlain(*text));
        if (!sent) answer = "err not sent";
      } else if (cmd == "send-raw") {
        std::string sender, length, enc, hex;
        in >> sender >> length >> enc >> hex;
        const auto text = FromHex(hex);
        std::optional<std::string> s;
        if (sender != "-") s = sender;
        std::optional<std::uint32_t> len;
        if (length != "-") len = static_cast<std::uint32_t>(std::stoul(length));
        if (!text || !server.SendRaw(*text, s, len, enc == "1")) answer = "err not sent";
      } else {
        answer = "err unknown command";
      }
    } catch (const std::exception& e) {
      answer = std::string("err ") + e.what();
    }
    std::cout << answer << std::endl;
  }
  stop.store(true);
  loop.join();
  return 0;
}
