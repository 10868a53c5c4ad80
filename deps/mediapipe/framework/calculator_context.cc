/*
 * Checks what a node sends during a call and queues it for the graph. A packet must pass the
 * connection, closed, timestamp and type tests in turn before it joins pending_ and raises the
 * bound. Failures are stored as text in error_ and not returned, so the calculator's code runs on
 * after a bad send.
 */
#include "deps/mediapipe/framework/calculator_context.h"

namespace mediapipe {

void OutputStreamShard::Fail(std::string text) {
  // Keeps the first failure; later ones do not overwrite it.
  if (error_.empty()) error_ = std::move(text);
}

void OutputStreamShard::AddPacket(const Packet& packet) { AddPacket(Packet(packet)); }

void OutputStreamShard::AddPacket(Packet&& packet) {
  Timestamp ts = packet.Timestamp();
  if (packet.IsEmpty()) {
    // An empty packet only says that nothing comes at its timestamp.
    if (ts != Timestamp::Unset()) SetNextTimestampBound(ts.NextAllowedInStream());
    return;
  }
  if (!connected_) return;  // placeholder of a port the node does not have
  if (closed_) {
    Fail("Output stream \"" + name_ + "\" is closed; a packet at " + ts.DebugString() + " was sent");
    return;
  }
  if (!ts.IsAllowedInStream()) {
    Fail("Packet sent on output stream \"" + name_ + "\" has a timestamp that is not allowed in a stream: " +
         ts.DebugString());
    return;
  }
  if (ts < next_allowed_) {
    Fail("Packet timestamp mismatch on output stream \"" + name_ + "\": timestamp " + ts.DebugString() +
         " is below the stream's next allowed timestamp " + next_allowed_.DebugString());
    return;
  }
  if (type_ != nullptr) {
    absl::Status s = type_->Validate(packet);
    if (!s.ok()) {
      Fail("Output stream \"" + name_ + "\": " + std::string(s.message()));
      return;
    }
  }
  // After a packet at 100 the next allowed timestamp is 101, so a second one at 100 fails.
  next_allowed_ = ts.NextAllowedInStream();
  pending_.push_back(std::move(packet));
}

void OutputStreamShard::SetNextTimestampBound(Timestamp bound) {
  // A bound that is not higher is ignored, so the bound cannot move back.
  if (closed_ || bound <= next_allowed_) return;
  next_allowed_ = bound;
  bound_changed_ = true;
}

void OutputStreamShard::Close() {
  if (closed_) return;
  closed_ = true;
  close_requested_ = true;
}

void OutputSidePacketShard::Set(const Packet& packet) {
  if (set_) {
    if (error_.empty()) error_ = "Output side packet \"" + name_ + "\" was already set";
    return;
  }
  packet_ = packet;
  set_ = true;
}

}  // namespace mediapipe
