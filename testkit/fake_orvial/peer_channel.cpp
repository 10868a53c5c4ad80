/*
 * Collects the inputs of the channel key and folds them together with XOR. Both ends must arrive
 * at identical bytes, as the key itself is not sent. A user name or adapter that cannot be read
 * becomes an empty string, which still gives a key, though a different one, so such a failure
 * shows only when packets do not decipher.
 */
#include "testkit/fake_orvial/peer_channel.h"

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/encoding/secure_string.h"
#include "platform/private_file.h"

namespace fake_orvial {

PeerSettings::~PeerSettings() { dvo::secureWipe(keyConstant.data(), keyConstant.size()); }

bool readSettings(const std::string& path, PeerSettings& out, std::string& error) {
  std::string text;
  std::error_code ec;
  if (!platform::read_private_file(path, text, ec, 64 * 1024)) {
    error = "settings file " + path + ": " + ec.message();
    return false;
  }
  bool haveKey = false;
  std::string_view rest(text);
  while (!rest.empty()) {
    // Without a further newline, find gives npos and min turns it into the rest's size, so an
    // unterminated last line is still read.
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 1, rest.size()));
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    // The first '=' splits the line, so a value may contain more of them. Spaces are kept as part
    // of name and value.
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (line.substr(0, eq) == "handler_id") out.handlerId = line.substr(eq + 1);
    if (line.substr(0, eq) == "key_constant") {
      out.keyConstant = line.substr(eq + 1);
      // The last key_constant line decides: one of the wrong length undoes an earlier good one.
      haveKey = out.keyConstant.size() == 32;
    }
  }
  dvo::secureWipe(text.data(), text.size());
  if (!haveKey) error = "settings file " + path + " has no key_constant of 32 bytes";
  return haveKey;
}

namespace {

// Changes only the shared leading bytes; the target keeps its length.
void xorInto(std::string& target, const std::string& with) {
  for (std::size_t i = 0; i < target.size() && i < with.size(); ++i) target[i] = static_cast<char>(target[i] ^ with[i]);
}

}  // namespace

// The order matters: N takes the changed E, and U the changed N. With E=41, M=01, N=32, U=61 and
// K=01 01 01 01 (hex), E becomes 40, N 72 and U 13, so T is 72 13 40 and the key 73 12 41 01. The
// key is as long as K, and bytes of T beyond that are ignored.
std::string channelKey(const std::string& K, std::string E, std::string U, const std::string& M, std::string N) {
  if (!E.empty()) xorInto(E, M);
  if (!N.empty()) {
    xorInto(N, E);
    xorInto(U, N);
  }
  std::string T = N + U + E;
  std::string key = K;
  xorInto(key, T);
  for (std::string* s : {&E, &U, &N, &T}) dvo::secureWipe(s->data(), s->size());
  return key;
}

std::string userName() {
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  // A return of 0 with `found` null means no such user. The name points into `buffer`, so it is
  // copied out by the return.
  if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr ||
      found->pw_name == nullptr) {
    return {};
  }
  return found->pw_name;
}

std::string adapterText() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  unsigned best = UINT_MAX;
  unsigned char bytes[6] = {};
  for (ifaddrs* entry = list; entry != nullptr; entry = entry->ifa_next) {
    // The list has one entry per address, some with none; AF_PACKET entries carry the hardware
    // address.
    if (entry->ifa_addr == nullptr || entry->ifa_addr->sa_family != AF_PACKET) continue;
    if ((entry->ifa_flags & IFF_LOOPBACK) != 0) continue;
    const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
    const auto index = static_cast<unsigned>(link->sll_ifindex);
    if (index >= best) continue;
    best = index;
    // Clears what an earlier candidate left, so an address shorter than 6 bytes ends in zeros.
    std::fill(bytes, bytes + 6, 0);
    std::copy_n(link->sll_addr, std::min<std::size_t>({6, link->sll_halen, sizeof link->sll_addr}), bytes);
  }
  ::freeifaddrs(list);
  if (best == UINT_MAX) return {};
  char text[13];
  std::snprintf(text, sizeof text, "%.2X%.2X%.2X%.2X%.2X%.2X", bytes[0], bytes[1], bytes[2], bytes[3], bytes[4],
                bytes[5]);
  return text;
}

}  // namespace fake_orvial
