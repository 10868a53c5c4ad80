// Internal: channel selection shared by SwitchDemuxCalculator and
// SwitchMuxCalculator.
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_TOOL_SWITCH_CHANNEL_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_TOOL_SWITCH_CHANNEL_H_

#include <map>
#include <string>

#include "deps/mediapipe/framework/calculator_framework.h"
#include "deps/mediapipe/framework/tool/switch_container.pb.h"

namespace mediapipe::tool {

// "C<n>__TAG" -> n and "TAG"; -1 for other tags.
inline int ChannelOfTag(const std::string& tag, std::string* rest) {
  // "C12__VIDEO" gives 12 and "VIDEO", while "C__VIDEO" and "Cx__VIDEO" give -1. The first double
  // underscore is the separator, so the remainder may contain another. Nothing is written to rest
  // when the result is -1.
  if (tag.size() < 4 || tag[0] != 'C') return -1;
  size_t sep = tag.find("__");
  if (sep == std::string::npos || sep < 2) return -1;
  int n = 0;
  for (size_t i = 1; i < sep; ++i) {
    if (tag[i] < '0' || tag[i] > '9') return -1;
    n = n * 10 + (tag[i] - '0');
  }
  *rest = tag.substr(sep + 2);
  return n;
}

// Which channel is selected at which timestamp.
class ChannelHistory {
 public:
  // Later sources override earlier ones: the options, then the SELECT side packet, then ENABLE.
  // The result is stored at Unset, the lowest timestamp, so it holds until the first change. Open
  // must run before ChannelAt or Current, which both need a non-empty map.
  absl::Status Open(CalculatorContext* cc) {
    const auto& options = cc->Options<SwitchContainerOptions>();
    int initial = options.has_enable() ? (options.enable() ? 1 : 0) : options.select();
    if (cc->InputSidePackets().HasTag("SELECT")) initial = cc->InputSidePackets().Tag("SELECT").Get<int>();
    if (cc->InputSidePackets().HasTag("ENABLE")) initial = cc->InputSidePackets().Tag("ENABLE").Get<bool>() ? 1 : 0;
    changes_[Timestamp::Unset()] = initial;
    return absl::OkStatus();
  }
  // Reads the SELECT or ENABLE packet of this call, if any.
  void Update(CalculatorContext* cc) {
    if (cc->Inputs().HasTag("SELECT") && !cc->Inputs().Tag("SELECT").IsEmpty()) {
      const Packet& p = cc->Inputs().Tag("SELECT").Value();
      // Keyed by the packet's own timestamp. ENABLE is handled second, so it wins when both arrive
      // at the same timestamp.
      changes_[p.Timestamp()] = p.Get<int>();
    }
    if (cc->Inputs().HasTag("ENABLE") && !cc->Inputs().Tag("ENABLE").IsEmpty()) {
      const Packet& p = cc->Inputs().Tag("ENABLE").Value();
      changes_[p.Timestamp()] = p.Get<bool>() ? 1 : 0;
    }
    // Keep a bounded history.
    while (changes_.size() > 256) changes_.erase(changes_.begin());
  }
  // The last change at or before t decides. With channel 0 at Unset and 1 at timestamp 10, t = 9
  // gives 0 and t = 10 gives 1. If t lies before the oldest entry still kept, that entry's channel
  // is used.
  int ChannelAt(Timestamp t) const {
    auto it = changes_.upper_bound(t);
    if (it == changes_.begin()) return changes_.begin()->second;
    return std::prev(it)->second;
  }
  // This is the change with the highest timestamp, whatever order the changes were stored in.
  int Current() const { return changes_.rbegin()->second; }

 private:
  std::map<Timestamp, int> changes_;
};

// Controls are optional, so a type is set only for tags the node has. The types must match what
// ChannelHistory reads: int for SELECT and bool for ENABLE.
inline void DeclareControls(CalculatorContract* cc) {
  if (cc->Inputs().HasTag("SELECT")) cc->Inputs().Tag("SELECT").Set<int>();
  if (cc->Inputs().HasTag("ENABLE")) cc->Inputs().Tag("ENABLE").Set<bool>();
  if (cc->InputSidePackets().HasTag("SELECT")) cc->InputSidePackets().Tag("SELECT").Set<int>();
  if (cc->InputSidePackets().HasTag("ENABLE")) cc->InputSidePackets().Tag("ENABLE").Set<bool>();
}

}  // namespace mediapipe::tool

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_TOOL_SWITCH_CHANNEL_H_
