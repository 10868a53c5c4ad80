// The processor controller's reading of what the controller side sends on
// "ctrl": settings documents (Control packets) and info requests (Info
// packets, answered with the build information).
//
// Stateless; safe from any thread.
#ifndef VELMORA_ARCH_CONTROL_MESSAGES_H_
#define VELMORA_ARCH_CONTROL_MESSAGES_H_

#include <optional>
#include <string>
#include <string_view>

#include "velmora/settings/settings.h"

namespace velmora {

struct ControlRead {
  std::optional<VelmoraConfig> config;  // present on success
  std::string error;                    // the reader's or parser's text otherwise
};

// A settings document read into a fresh default record. Refused: text that is
// not one JSON document (comments included), a document nested too deep, a
// value of the wrong type, and whatever else the settings reader refuses.
ControlRead read_control_text(std::string_view text);

struct InfoReply {
  std::string text;   // the compact JSON reply
  std::string error;  // empty unless the build information could not be used
};

// `versions_text` is {"versions": {"velmora_mp": {"model": {...}, ...}}}; the
// reply is that document with versions.velmora_mp.model.quality set to the
// name of `quality`. When the text does not parse or lacks one of those
// objects, the reply is {"error": <error>} with error "There was an exception
// while parsing the build info json : " and the reason.
InfoReply build_info_reply(std::string_view versions_text, ModelQuality quality);

}  // namespace velmora

#endif  // VELMORA_ARCH_CONTROL_MESSAGES_H_
