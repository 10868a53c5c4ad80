// Text from the controller side made fit for one log record: control
// characters (line breaks included) and DEL become "\xNN", and a text longer
// than `max_bytes` is cut at a character boundary and marked with its full
// length, so a peer can neither forge log lines nor flood the log.
#ifndef VELMORA_ARCH_PEER_TEXT_H_
#define VELMORA_ARCH_PEER_TEXT_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora {

inline constexpr std::size_t kPeerTextLogBytes = 1024;

std::string printable_peer_text(std::string_view text, std::size_t max_bytes = kPeerTextLogBytes);

}  // namespace velmora

#endif  // VELMORA_ARCH_PEER_TEXT_H_
