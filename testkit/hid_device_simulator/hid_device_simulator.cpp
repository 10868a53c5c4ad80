// Simulated HID devices for tests. Usage: hid_device_simulator <root>
//
// Under <root> it lays out what the kernel shows of USB HID devices (sysfs
// USB device, interface, HID device with uevent and report_descriptor, hidraw
// class entries) and serves every <root>/dev/hidrawN as a Unix SOCK_SEQPACKET
// socket, one message per report as hidraw frames it (no id byte for
// unnumbered reports). Commands arrive one per line on standard input; each
// is answered by one line on standard output, "ok ..." or "err <reason>":
//
//   device <dev> <vid> <pid> <bcd> <serial|-> <product...>   a USB device (hex ids)
//   headset <dev> <page> <in-id> <out-id> [<length>]  call-control interface, top
//                                 usage (<page>,1), input 0xFF13/0x20, output
//                                 0xFF95/0x17, reports of <length> bytes with id
//   busylight <dev>               interface (0xFF00,1), 64-byte reports, id 1
//   raw <dev> <hex>               interface with this report descriptor
//   audio <dev>                   an audio interface: sound card N with the
//                                 node <root>/dev/snd/controlCN (a plain file)
//   send <node> <hex>             an input report to every client of the node
//   reply <node> <hex>[,<hex>...] queue the replies to the next report written
//   autoreply <node> on|off       answer each request with a success reply
//   written <node>                "ok <n> <hex> ..." of every report written
//   unplug <dev>                  nodes, sockets and the device's tree go
//   uevents off                   no more device events: <root>/run/uevent goes
//
// Device events: every client of the SOCK_SEQPACKET socket <root>/run/uevent
// gets one message per hidraw node added or removed, as the kernel frames
// them ("add@<devpath>", then ACTION, DEVPATH, SUBSYSTEM and DEVNAME fields,
// each ended by a NUL). A node's event follows its node; a removal follows
// the node's going.
//   quit
// Interface answers name the node: "ok hidrawN".
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

namespace {

fs::path g_root;

std::string to_hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s.empty() ? "-" : s;
}

bool from_hex(const std::string& s, Bytes& out) {
  out.clear();
  if (s == "-") return true;
  if (s.size() % 2 != 0) return false;
  for (std::size_t i = 0; i < s.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(s.c_str() + i, "%2x", &v) != 1) return false;
    out.push_back(static_cast<unsigned char>(v));
  }
  return true;
}

struct Node {
  std::string name;
  std::string dev;
  int listener = -1;
  std::vector<int> clients;
  bool busylight = false;
  bool autoreply = false;
  std::deque<std::vector<Bytes>> replies;
  std::vector<Bytes> written;
  std::vector<fs::path> links;
  std::string devpath;  // below <root>/sys
};

struct UsbDevice {
  fs::path dir;
  unsigned vid = 0, pid = 0;
  int interfaces = 0;
};

std::map<std::string, UsbDevice> g_devices;
int g_uevent_listener = -1;
std::vector<int> g_uevent_clients;

struct AudioCard {
  std::string dev;
  std::string name;  // "card3"
  std::string devpath;
  std::vector<fs::path> links;
};
std::map<std::string, AudioCard> g_cards;
int g_next_card = 0;

void send_uevent(const std::string& action, const std::string& devpath, const std::string& subsystem,
                 const std::string& devname) {
  std::string m = action + "@" + devpath;
  m.push_back('\0');
  for (const std::string& f : {"ACTION=" + action, "DEVPATH=" + devpath, "SUBSYSTEM=" + subsystem,
                               "DEVNAME=" + devname}) {
    m += f;
    m.push_back('\0');
  }
  for (int fd : g_uevent_clients) ::send(fd, m.data(), m.size(), MSG_NOSIGNAL);
}

void uevents_off() {
  for (int fd : g_uevent_clients) ::close(fd);
  g_uevent_clients.clear();
  if (g_uevent_listener >= 0) ::close(g_uevent_listener);
  g_uevent_listener = -1;
  std::error_code ec;
  fs::remove(g_root / "run/uevent", ec);
}

std::map<std::string, Node> g_nodes;
int g_next_node = 0;
int g_next_hid = 1;

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string hex4(unsigned v) {
  char b[16];
  std::snprintf(b, sizeof b, "%04x", v & 0xFFFF);
  return b;
}

Bytes headset_descriptor(unsigned page, unsigned in_id, unsigned out_id, unsigned length) {
  const auto data = static_cast<unsigned char>(length - 2);  // after id and state byte
  Bytes d{0x06, static_cast<unsigned char>(page), static_cast<unsigned char>(page >> 8), 0x09, 0x01, 0xA1, 0x01};
  if (in_id) d.insert(d.end(), {0x85, static_cast<unsigned char>(in_id)});
  d.insert(d.end(), {0x06, 0x13, 0xFF, 0x09, 0x20, 0x75, 0x01, 0x95, 0x08, 0x81, 0x02});
  if (data) d.insert(d.end(), {0x75, 0x08, 0x95, data, 0x81, 0x03});
  if (out_id) d.insert(d.end(), {0x85, static_cast<unsigned char>(out_id)});
  d.insert(d.end(), {0x06, 0x95, 0xFF, 0x09, 0x17, 0x75, 0x01, 0x95, 0x08, 0x91, 0x02});
  if (data) d.insert(d.end(), {0x75, 0x08, 0x95, data, 0x91, 0x03});
  d.push_back(0xC0);
  return d;
}

Bytes busylight_descriptor() {
  return {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x85, 0x01, 0x15, 0x00, 0x26, 0xFF, 0x00,
          0x75, 0x08, 0x95, 0x3F, 0x09, 0x02, 0x81, 0x02, 0x95, 0x3F, 0x09, 0x03, 0x91, 0x02, 0xC0};
}

std::string add_interface(const std::string& dev, const Bytes& descriptor, bool busylight) {
  auto it = g_devices.find(dev);
  if (it == g_devices.end()) return "err no such device";
  UsbDevice& usb = it->second;
  const int number = usb.interfaces++;
  const fs::path iface = usb.dir / (dev + ":1." + std::to_string(number));
  write_file(iface / "bInterfaceNumber", hex4(static_cast<unsigned>(number)).substr(2) + "\n");
  char hidname[64];
  std::snprintf(hidname, sizeof hidname, "0003:%04X:%04X.%04X", usb.vid, usb.pid, g_next_hid++);
  const fs::path hid = iface / hidname;
  std::string serial;
  std::ifstream(usb.dir / "serial") >> serial;
  std::ostringstream uevent;
  uevent << "DRIVER=hid-generic\nHID_ID=0003:0000" << std::uppercase << std::hex;
  uevent.width(4);
  uevent.fill('0');
  uevent << usb.vid << ":0000";
  uevent.width(4);
  uevent << usb.pid << "\nHID_NAME=simulated\nHID_UNIQ=" << serial << "\n";
  write_file(hid / "uevent", uevent.str());
  write_file(hid / "report_descriptor", std::string(descriptor.begin(), descriptor.end()));
  Node node;
  node.name = "hidraw" + std::to_string(g_next_node++);
  node.dev = dev;
  node.busylight = busylight;
  const fs::path entry = hid / "hidraw" / node.name;
  fs::create_directories(entry);
  fs::create_directory_symlink("../..", entry / "device");
  write_file(entry / "uevent", "DEVNAME=" + node.name + "\n");
  const fs::path cls = g_root / "sys/class/hidraw" / node.name;
  fs::create_directories(cls.parent_path());
  fs::create_directory_symlink(fs::relative(entry, cls.parent_path()), cls);
  node.links.push_back(cls);
  const fs::path path = g_root / "dev" / node.name;
  fs::create_directories(path.parent_path());
  // Bound under a hidden name and renamed once listening, so a watcher of the
  // node folder never sees a node that refuses connections.
  const fs::path staging = g_root / "dev" / ("." + node.name);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (staging.string().size() >= sizeof addr.sun_path) return "err root path too long for a socket";
  std::strcpy(addr.sun_path, staging.c_str());
  node.listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (::bind(node.listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(node.listener, 8) != 0 || ::rename(staging.c_str(), path.c_str()) != 0)
    return std::string("err bind: ") + std::strerror(errno);
  node.links.push_back(path);
  node.devpath = "/" + fs::relative(entry, g_root / "sys").string();
  const std::string name = node.name;
  send_uevent("add", node.devpath, "hidraw", node.name);
  g_nodes[name] = std::move(node);
  return "ok " + name;
}

std::string add_audio(const std::string& dev) {
  auto it = g_devices.find(dev);
  if (it == g_devices.end()) return "err no such device";
  UsbDevice& usb = it->second;
  const int number = usb.interfaces++;
  const fs::path iface = usb.dir / (dev + ":1." + std::to_string(number));
  write_file(iface / "bInterfaceNumber", hex4(static_cast<unsigned>(number)).substr(2) + "\n");
  AudioCard card;
  card.dev = dev;
  const std::string n = std::to_string(g_next_card++);
  card.name = "card" + n;
  const fs::path dir = iface / "sound" / card.name;
  fs::create_directories(dir);
  fs::create_directory_symlink("../..", dir / "device");
  const fs::path cls = g_root / "sys/class/sound" / card.name;
  fs::create_directories(cls.parent_path());
  fs::create_directory_symlink(fs::relative(dir, cls.parent_path()), cls);
  card.links.push_back(cls);
  const fs::path node = g_root / "dev/snd" / ("controlC" + n);
  write_file(node, "");
  card.links.push_back(node);
  card.devpath = "/" + fs::relative(dir, g_root / "sys").string() + "/controlC" + n;
  send_uevent("add", card.devpath, "sound", "snd/controlC" + n);
  const std::string name = card.name;
  g_cards[name] = std::move(card);
  return "ok " + name;
}

void close_node(Node& n) {
  for (int fd : n.clients) ::close(fd);
  n.clients.clear();
  if (n.listener >= 0) ::close(n.listener);
  n.listener = -1;
  std::error_code ec;
  for (const fs::path& p : n.links) fs::remove(p, ec);
}

Bytes success_reply(const Bytes& request) {
  Bytes r(64, 0);
  r[0] = 0x01;
  r[1] = 64;
  r[2] = request.size() > 2 ? request[2] : 0;
  if (request.size() > 3 && r[2] == 8) r[3] = request[3];
  return r;
}

void on_report(Node& n, int fd, const Bytes& report) {
  n.written.push_back(report);
  if (!n.busylight) return;
  if (!n.replies.empty()) {
    const std::vector<Bytes> batch = n.replies.front();
    n.replies.pop_front();
    for (const Bytes& r : batch) {
      if (!r.empty()) ::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
    }
  } else if (n.autoreply) {
    const Bytes r = success_reply(report);
    ::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
  }
}

// Reports a client wrote before it sent a command are taken first, so the
// command sees them (written, unplug) in the order the test caused them.
// Connections still waiting in a node's backlog are taken too: an opener
// whose open returned before the command gets the command's reports. So are
// device-event connections: a client whose connect returned before the
// command hears of the nodes the command adds.
void drain_clients() {
  pollfd waiting{g_uevent_listener, POLLIN, 0};
  while (g_uevent_listener >= 0 && ::poll(&waiting, 1, 0) == 1 && (waiting.revents & POLLIN) != 0) {
    const int c = ::accept4(g_uevent_listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) break;
    g_uevent_clients.push_back(c);
  }
  for (auto& [name, n] : g_nodes) {
    pollfd pending{n.listener, POLLIN, 0};
    while (n.listener >= 0 && ::poll(&pending, 1, 0) == 1 && (pending.revents & POLLIN) != 0) {
      const int c = ::accept4(n.listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) break;
      n.clients.push_back(c);
    }
    for (std::size_t i = 0; i < n.clients.size();) {
      const int c = n.clients[i];
      Bytes buf(4096);
      const ssize_t got = ::recv(c, buf.data(), buf.size(), MSG_DONTWAIT);
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ++i;
        continue;
      }
      if (got <= 0) {
        ::close(c);
        n.clients.erase(n.clients.begin() + static_cast<long>(i));
        continue;
      }
      buf.resize(static_cast<std::size_t>(got));
      on_report(n, c, buf);
    }
  }
}

std::string command(const std::string& line, bool& quit) {
  drain_clients();
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  if (verb == "quit") {
    quit = true;
    return "ok";
  }
  if (verb == "device") {
    std::string dev, vid, pid, bcd, serial, product;
    in >> dev >> vid >> pid >> bcd >> serial;
    std::getline(in >> std::ws, product);
    if (dev.empty() || dev.find('/') != std::string::npos || g_devices.count(dev)) return "err bad device name";
    UsbDevice usb;
    usb.dir = g_root / "sys/devices/sim/usb1" / dev;
    usb.vid = static_cast<unsigned>(std::stoul(vid, nullptr, 16));
    usb.pid = static_cast<unsigned>(std::stoul(pid, nullptr, 16));
    write_file(usb.dir / "idVendor", hex4(usb.vid) + "\n");
    write_file(usb.dir / "idProduct", hex4(usb.pid) + "\n");
    write_file(usb.dir / "bcdDevice", bcd + "\n");
    write_file(usb.dir / "manufacturer", "Ambrel\n");
    write_file(usb.dir / "product", product + "\n");
    if (serial != "-") write_file(usb.dir / "serial", serial + "\n");
    g_devices[dev] = usb;
    return "ok";
  }
  if (verb == "headset") {
    std::string dev;
    unsigned page = 0, in_id = 0, out_id = 0, length = 3;
    in >> dev >> std::hex >> page >> std::dec >> in_id >> out_id;
    if (!(in >> length)) length = 3;
    if (length < 2 || length > 64) return "err bad length";
    return add_interface(dev, headset_descriptor(page, in_id, out_id, length), false);
  }
  if (verb == "busylight") {
    std::string dev;
    in >> dev;
    return add_interface(dev, busylight_descriptor(), true);
  }
  if (verb == "audio") {
    std::string dev;
    in >> dev;
    return add_audio(dev);
  }
  if (verb == "raw") {
    std::string dev, hex;
    in >> dev >> hex;
    Bytes d;
    if (!from_hex(hex, d)) return "err bad hex";
    return add_interface(dev, d, false);
  }
  std::string name;
  in >> name;
  if (verb == "uevents") {
    uevents_off();
    return "ok";
  }
  if (verb == "unplug") {
    auto it = g_devices.find(name);
    if (it == g_devices.end()) return "err no such device";
    for (auto n = g_nodes.begin(); n != g_nodes.end();) {
      if (n->second.dev == name) {
        close_node(n->second);
        send_uevent("remove", n->second.devpath, "hidraw", n->second.name);
        n = g_nodes.erase(n);
      } else {
        ++n;
      }
    }
    std::error_code ec;
    for (auto c = g_cards.begin(); c != g_cards.end();) {
      if (c->second.dev == name) {
        for (const fs::path& p : c->second.links) fs::remove(p, ec);
        send_uevent("remove", c->second.devpath, "sound", "snd/controlC" + c->second.name.substr(4));
        c = g_cards.erase(c);
      } else {
        ++c;
      }
    }
    fs::remove_all(it->second.dir, ec);
    g_devices.erase(it);
    return "ok";
  }
  auto it = g_nodes.find(name);
  if (it == g_nodes.end()) return "err no such node";
  Node& n = it->second;
  if (verb == "send" || verb == "reply") {
    std::string hex;
    in >> hex;
    Bytes b;
    if (verb == "reply") {
      std::vector<Bytes> batch;
      std::istringstream parts(hex);
      for (std::string part; std::getline(parts, part, ',');) {
        if (!from_hex(part, b)) return "err bad hex";
        batch.push_back(b);
      }
      n.replies.push_back(std::move(batch));
      return "ok";
    }
    if (!from_hex(hex, b)) return "err bad hex";
    int sent = 0;
    for (int fd : n.clients) sent += ::send(fd, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size());
    return "ok " + std::to_string(sent);
  }
  if (verb == "autoreply") {
    std::string v;
    in >> v;
    n.autoreply = v == "on";
    return "ok";
  }
  if (verb == "written") {
    std::string s = "ok " + std::to_string(n.written.size());
    for (const Bytes& b : n.written) s += " " + to_hex(b);
    return s;
  }
  return "err unknown command";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: hid_device_simulator <root>\n");
    return 2;
  }
  g_root = argv[1];
  {
    const fs::path events = g_root / "run/uevent";
    fs::create_directories(events.parent_path());
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (events.string().size() < sizeof addr.sun_path) {
      std::strcpy(addr.sun_path, events.c_str());
      g_uevent_listener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      if (::bind(g_uevent_listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
          ::listen(g_uevent_listener, 8) != 0) {
        std::perror("uevent socket");
        return 1;
      }
    }
  }
  std::string pending;
  bool quit = false;
  while (!quit) {
    std::vector<pollfd> fds{{0, POLLIN, 0}};
    std::vector<std::pair<std::string, int>> owners{{"", -1}};
    // Device-event listener and clients come next, under the owner name "@".
    if (g_uevent_listener >= 0) {
      fds.push_back({g_uevent_listener, POLLIN, 0});
      owners.emplace_back("@", -1);
    }
    for (int c : g_uevent_clients) {
      fds.push_back({c, POLLIN, 0});
      owners.emplace_back("@", c);
    }
    for (auto& [name, n] : g_nodes) {
      fds.push_back({n.listener, POLLIN, 0});
      owners.emplace_back(name, -1);
      for (int c : n.clients) {
        fds.push_back({c, POLLIN, 0});
        owners.emplace_back(name, c);
      }
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    for (std::size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      if (owners[i].first == "@") {
        if (owners[i].second < 0) {
          if (g_uevent_listener < 0) continue;
          const int c = ::accept4(g_uevent_listener, nullptr, nullptr, SOCK_CLOEXEC);
          if (c >= 0) g_uevent_clients.push_back(c);
        } else {
          char b[64];
          const ssize_t got = ::recv(owners[i].second, b, sizeof b, MSG_DONTWAIT);
          if (got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            ::close(owners[i].second);
            std::erase(g_uevent_clients, owners[i].second);
          }
        }
        continue;
      }
      auto it = g_nodes.find(owners[i].first);
      if (it == g_nodes.end()) continue;
      Node& n = it->second;
      if (owners[i].second < 0) {
        const int c = ::accept4(n.listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) n.clients.push_back(c);
        continue;
      }
      const int c = owners[i].second;
      Bytes buf(4096);
      const ssize_t got = ::recv(c, buf.data(), buf.size(), 0);
      if (got <= 0) {
        ::close(c);
        std::erase(n.clients, c);
        continue;
      }
      buf.resize(static_cast<std::size_t>(got));
      on_report(n, c, buf);
    }
    if ((fds[0].revents & (POLLIN | POLLHUP)) != 0) {
      char chunk[4096];
      const ssize_t got = ::read(0, chunk, sizeof chunk);
      if (got <= 0) break;
      pending.append(chunk, static_cast<std::size_t>(got));
      std::size_t eol;
      while (!quit && (eol = pending.find('\n')) != std::string::npos) {
        const std::string line = pending.substr(0, eol);
        pending.erase(0, eol + 1);
        std::string answer;
        try {
          answer = command(line, quit);
        } catch (const std::exception& e) {
          answer = std::string("err ") + e.what();
        }
        std::cout << answer << std::endl;
      }
    }
  }
  for (auto& [name, n] : g_nodes) close_node(n);
  uevents_off();
  return 0;
}
