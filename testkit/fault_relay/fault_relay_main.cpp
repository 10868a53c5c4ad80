// fault_relay <target-port> [udp]: relays 127.0.0.1:<printed port> to
// 127.0.0.1:<target-port> until its standard input ends. Commands, one a
// line: "cut close|reset", "arm <conn> <0|1> <offset> <hold> close|reset"
// (direction 0 towards the server), "refuse on|off", "swallow on|off",
// "stall on|off", "drop <0|1> <index>..." (udp), "sent <conn> <0|1>" (the
// byte count). Each command answers "ok" or "?".
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>

#include "testkit/fault_relay/fault_relay.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: fault_relay <target-port> [udp]\n";
    return 2;
  }
  const int target = std::atoi(argv[1]);
  // `atoi` gives 0 for text that is not a number, so this also rejects non-numeric arguments.
  if (target <= 0 || target > 65535) {
    std::cerr << "fault_relay: bad port\n";
    return 2;
  }
  const bool udp = argc > 2 && std::string(argv[2]) == "udp";
  std::unique_ptr<faultrelay::TcpRelay> tcp;
  std::unique_ptr<faultrelay::UdpRelay> dgram;
  if (udp) {
    dgram = std::make_unique<faultrelay::UdpRelay>(static_cast<uint16_t>(target));
  } else {
    tcp = std::make_unique<faultrelay::TcpRelay>(static_cast<uint16_t>(target));
  }
  const uint16_t port = udp ? dgram->Port() : tcp->Port();
  if (!port) {
    std::cerr << "fault_relay: cannot listen\n";
    return 1;
  }
  // Flushed by `endl`, so a parent process reading through a pipe learns the port before it sends
  // the first command.
  std::cout << port << std::endl;
  std::string line;
  // At the end of input the loop ends, and the relay's destructor joins its thread and closes the
  // sockets.
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd, a;
    in >> cmd;
    bool ok = true;
    // Any word other than "reset", even a missing one, means an orderly close.
    auto how = [](const std::string& s) { return s == "reset" ? faultrelay::Cut::kReset : faultrelay::Cut::kClose; };
    // Takes the next word of the command line, so it may be called only once per command; anything
    // but "on" counts as off.
    auto on = [&] {
      in >> a;
      return a == "on";
    };
    if (udp && cmd == "drop") {
      int dir = 0;
      in >> dir;
      std::set<uint64_t> idx;
      // Reads indexes until the line ends or a word is not a number. An empty list clears earlier
      // drops.
      uint64_t i = 0;
      while (in >> i) idx.insert(i);
      dgram->Drop(dir ? faultrelay::Dir::kToClient : faultrelay::Dir::kToServer, idx);
    } else if (!udp && cmd == "cut") {
      in >> a;
      tcp->CutAll(how(a));
    } else if (!udp && cmd == "arm") {
      // Missing numbers stay 0, so "arm 2" alone cuts connection 2 at offset 0 with a close.
      std::size_t conn = 0;
      int dir = 0;
      faultrelay::CutRule r;
      in >> conn >> dir >> r.offset >> r.hold >> a;
      r.dir = dir ? faultrelay::Dir::kToClient : faultrelay::Dir::kToServer;
      r.how = how(a);
      tcp->ArmCut(conn, r);
    } else if (!udp && cmd == "refuse") {
      tcp->Refuse(on());
    } else if (!udp && cmd == "swallow") {
      tcp->Swallow(on());
    } else if (!udp && cmd == "stall") {
      tcp->Stall(on());
    } else if (!udp && cmd == "sent") {
      std::size_t conn = 0;
      int dir = 0;
      in >> conn >> dir;
      // Prints the count on a line of its own, ahead of the "ok", so this command answers with two
      // lines.
      std::cout << tcp->Sent(conn, dir ? faultrelay::Dir::kToClient : faultrelay::Dir::kToServer).size() << "\n";
    } else {
      // Also reached by a command of the other mode, such as "drop" without udp.
      ok = false;
    }
    std::cout << (ok ? "ok" : "?") << std::endl;
  }
  return 0;
}
