// The communicator through which each side of the effects engine talks to the
// other: the five channels ("frame", "cmp1", "cmp2", "mask", "ctrl") opened and
// closed as one, one sender per packet type, the receive handlers that route
// every packet to the owner, and the control protocol (handshake, heartbeat,
// confirmations, shutdown) run by its IPCManager.
//
// `VelmoraCommunicator<Owner, side>`: side 1 is the controller side (passive:
// it waits for the handshake), side 0 the processor (it sends the handshake).
// The owner outlives the communicator and supplies the operations the receive
// handlers call:
//   controller side: on_composite(image), on_mask(image), on_info(text),
//                    on_gesture(text), on_brb(flag)
//   processor side:  on_frame(image), on_background_image(image),
//                    on_control(text), on_info(text)
// Images are views of the ring slot: the slot goes back to the ring when the
// image's last holder lets its data go.
//
// Threads: senders may be called from any thread; each channel's mutex
// serialises the senders of that channel. Image handlers, and with them the
// owner's image operations, run on the reader thread of their ring; control
// packets are copied out of "ctrl" by its reader and handled (the control
// protocol, the owner's text operations, the callback target's) one at a time
// on a control thread of their own, so that a handler's reply never waits on
// a slot the peer's handler holds. `stop` joins the reader threads and must
// not be called from an image handler.
#ifndef VELMORA_COMMS_COMMS_VELMORA_COMMUNICATOR_H_
#define VELMORA_COMMS_COMMS_VELMORA_COMMUNICATOR_H_

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "velmora_comms/comms/control_dispatch.h"
#include "velmora_comms/comms/control_protocol.h"
#include "velmora_comms/controller/comms_log.h"
#include "velmora_comms/controller/velmora_error.h"
#include "velmora_comms/controller/velmora_packet.h"
#include "velmora_comms/ipc/endpoint.h"

namespace velmora::comms {

inline constexpr int kProcessorSide = 0;
inline constexpr int kControllerSide = 1;

// The owner's part that the control protocol calls. No virtual destructor:
// the owner is never deleted through it.
class IIPCManagerCallback {
 public:
  virtual void on_handshake_received() {}
  virtual void on_heartbeat_received() = 0;
  virtual void on_heartbeat_confirmed() = 0;
  virtual void on_shutdown_command_received() = 0;

 protected:
  ~IIPCManagerCallback() = default;
};

using ImagePacket = VelmoraPacket<kImagePayloadSize>;
using MaskPacket = VelmoraPacket<kMaskPayloadSize>;
using ControlPacket = VelmoraPacket<kControlPayloadSize>;
using Image = media::BaseImage<unsigned char>;

static_assert(ipc::check_slot_layout<ipc::packet<ImagePacket>>());
static_assert(ipc::check_slot_layout<ipc::packet<MaskPacket>>());
static_assert(ipc::check_slot_layout<ipc::packet<ControlPacket>>());
static_assert(sizeof(ipc::packet<ImagePacket>) == 8294544);
static_assert(sizeof(ipc::packet<MaskPacket>) == 2073744);
static_assert(sizeof(ipc::packet<ControlPacket>) == 1048720);

template <int side>
struct communicator_channels;

template <>
struct communicator_channels<kControllerSide> {
  using frame = ipc::send_endpoint<ImagePacket, 10>;
  using composite = ipc::receive_endpoint<ImagePacket, 6>;
  using mask = ipc::receive_endpoint<MaskPacket, 6>;
  using ctrl = ipc::send_receive_channel<ControlPacket, 1>;
};

template <>
struct communicator_channels<kProcessorSide> {
  using frame = ipc::receive_endpoint<ImagePacket, 10>;
  using composite = ipc::send_endpoint<ImagePacket, 6>;
  using mask = ipc::send_endpoint<MaskPacket, 6>;
  using ctrl = ipc::send_receive_channel<ControlPacket, 1>;
};

// One log line of a side: the comms log on the controller side, the
// processor's logger on the processor.
template <int side, typename... Parts>
void communicator_log(LogSite where, const Parts&... parts) {
  if constexpr (side == kControllerSide) {
    (void)where;
    comms_log(parts...);
  } else {
    processor_log(where, parts...);
  }
}

namespace detail {

template <typename P>
bool image_size_matches(const P& packet) {
  if (packet.size > P::capacity) return false;
  const std::optional<std::uint64_t> expected = packet.details.num_elems();
  return expected.has_value() && *expected == packet.size;
}

// The first `size` bytes of the payload, never past the payload area.
template <typename P>
std::string text_of(const P& packet) {
  const std::size_t length = static_cast<std::size_t>(std::min<std::uint64_t>(packet.size, P::capacity));
  return std::string(reinterpret_cast<const char*>(packet.data), length);
}

// An image over the payload in place; releasing its data returns the slot.
template <typename P, typename Release>
Image wrap_image(const P& packet, const Release& release) {
  Image image;
  image.details = packet.details;
  Release keep = release;
  image.data = std::shared_ptr<unsigned char>(const_cast<unsigned char*>(packet.data),
                                              [keep](unsigned char*) { keep(); });
  return image;
}

}  // namespace detail

template <typename Communicator>
class IPCManager {
 public:
  IPCManager(Communicator* communicator, std::int32_t passive) : communicator_(communicator), passive_(passive) {}

  void set_callback_target(IIPCManagerCallback* target) { callback_.store(target); }
  std::int32_t passive() const { return passive_; }
  ControllerState state() const { return static_cast<ControllerState>(state_.load()); }
  bool is_connected() const { return state() == ControllerState::RUNNING; }
  bool is_handshake_pending() const { return state() == ControllerState::HANDSHAKE_PENDING; }

  void set_state(ControllerState next) {
    state_.exchange(static_cast<std::int32_t>(next));
    if (next != ControllerState::STOPPED) {
      log("IPCManager::set_state", "Velmora Controller State : ", static_cast<std::int32_t>(next), ' ',
          controller_state_name(next));
    }
  }

  // Moves from `from` to `next` only while the state is still `from` (a
  // SHUTDOWN read meanwhile is not undone); logs as set_state. True when it
  // moved.
  bool advance_state(ControllerState from, ControllerState next) {
    std::int32_t expected = static_cast<std::int32_t>(from);
    if (!state_.compare_exchange_strong(expected, static_cast<std::int32_t>(next))) return false;
    log("IPCManager::set_state", "Velmora Controller State : ", static_cast<std::int32_t>(next), ' ',
        controller_state_name(next));
    return true;
  }

  void send_handshake() {
    log("IPCManager::send_handshake", "Sending handshake...");
    communicator_->send_ipc_control(command_message(ProcessCommand::HANDSHAKE));
  }
  void send_heartbeat() { communicator_->send_ipc_control(command_message(ProcessCommand::HEARTBEAT)); }
  void send_confirmation(ProcessCommand command) {
    communicator_->send_ipc_control(confirmation_message(command));
  }

  // Stop (false) or resume confirming heartbeats: test peers, and a
  // processor that is shutting down.
  void set_confirm_heartbeats(bool confirm) { confirm_heartbeats_.store(confirm); }
  bool confirms_heartbeats() const { return confirm_heartbeats_.load(); }

  bool on_ipc_control(const std::string& text) {
    const ControlMessage message = parse_control_message(text);
    switch (message.kind) {
      case ControlMessage::Kind::kNotJson:
      case ControlMessage::Kind::kNoCommand:
        log("IPCManager::on_ipc_control", "IPC command not formatted correctly : ", message.compact);
        return false;
      case ControlMessage::Kind::kUnknownCommand:
        log("IPCManager::on_ipc_control", "IPC Command not parsed correctly : ", message.compact);
        return false;
      case ControlMessage::Kind::kCommand:
        break;
    }
    IIPCManagerCallback* target = callback_.load();
    switch (message.command) {
      case ProcessCommand::HEARTBEAT:
        if (target != nullptr) target->on_heartbeat_received();
        if (confirm_heartbeats_.load()) send_confirmation(ProcessCommand::HEARTBEAT);
        break;
      case ProcessCommand::SHUTDOWN:
        log("IPCManager::on_ipc_control", "Shutdown received.");
        send_confirmation(ProcessCommand::SHUTDOWN);
        if (target != nullptr) target->on_shutdown_command_received();
        set_state(ControllerState::STOPPED);
        break;
      case ProcessCommand::HANDSHAKE:
        log("IPCManager::on_ipc_control", "Handshake received.");
        set_state(ControllerState::RUNNING);
        send_confirmation(ProcessCommand::HANDSHAKE);
        if (target != nullptr) target->on_handshake_received();
        break;
      case ProcessCommand::CONFIRMED:
        if (!message.has_confirmation) {
          log("IPCManager::on_ipc_control", "Error parsing command confirmation packet : ", message.compact);
          break;
        }
        if (message.confirmation == ProcessCommand::HEARTBEAT) {
          if (target != nullptr) target->on_heartbeat_confirmed();
        } else if (message.confirmation == ProcessCommand::SHUTDOWN) {
          set_state(ControllerState::STOPPED);
        } else if (message.confirmation == ProcessCommand::HANDSHAKE) {
          set_state(ControllerState::RUNNING);
        }
        break;
    }
    return true;
  }

 private:
  template <typename... Parts>
  static void log(LogSite where, const Parts&... parts) {
    communicator_log<Communicator::kSide>(where, parts...);
  }

  std::atomic<IIPCManagerCallback*> callback_{nullptr};
  Communicator* communicator_;
  const std::int32_t passive_;
  std::atomic<std::int32_t> state_{static_cast<std::int32_t>(ControllerState::STOPPED)};
  std::atomic<bool> confirm_heartbeats_{true};
};

template <typename Owner, int side>
class VelmoraCommunicator {
 public:
  static constexpr int kSide = side;
  using channels = communicator_channels<side>;
  using Manager = IPCManager<VelmoraCommunicator>;

  template <typename Endpoint>
  struct ChannelHandle {
    explicit ChannelHandle(std::string channel_name) : name(std::move(channel_name)) {}
    std::string name;
    std::mutex mutex;
    Endpoint endpoint;
  };

  VelmoraCommunicator(Owner* owner, std::int32_t passive) : owner_(owner), ipc_(this, passive) {
    log("VelmoraCommunicator::VelmoraCommunicator", "VelmoraCommunicator::VelmoraCommunicator");
  }
  virtual ~VelmoraCommunicator() { stop(); }
  VelmoraCommunicator(const VelmoraCommunicator&) = delete;
  VelmoraCommunicator& operator=(const VelmoraCommunicator&) = delete;

  Manager& ipc_manager() { return ipc_; }
  const Manager& ipc_manager() const { return ipc_; }
  ControllerState state() const { return ipc_.state(); }

  // Opens the five channels: this side writes the rings of `send_topic` and
  // reads those of `recv_topic`. Every channel is attempted; on success the
  // state is HANDSHAKE_PENDING (the active side then moves to RUNNING, unless
  // a SHUTDOWN was read meanwhile, and sends its handshake), on failure it
  // stays STARTING.
  VelmoraResult start(const std::string& send_topic, const std::string& recv_topic) {
    ipc_.set_state(ControllerState::STARTING);
    {
      std::lock_guard lock(topics_mutex_);
      send_topic_ = send_topic;
      recv_topic_ = recv_topic;
    }
    ctrl_dispatch_.stop();
    close(ctrl_);
    install_handlers();
    ctrl_dispatch_.start([this](std::int32_t type, const std::string& text) { on_ctrl_packet(type, text); });
    bool all = true;
    all = open(frame_, send_topic, recv_topic) && all;
    all = open(cmp1_, send_topic, recv_topic) && all;
    all = open(cmp2_, send_topic, recv_topic) && all;
    all = open(mask_, send_topic, recv_topic) && all;
    all = open(ctrl_, send_topic, recv_topic) && all;
    if (!all) return VelmoraResult::failure("Failed to open the IPC pipeline for topic: " + send_topic);
    ipc_.set_state(ControllerState::HANDSHAKE_PENDING);
    if (ipc_.passive() == 0) {
      // RUNNING before the handshake goes: the peer may answer it with a frame
      // at once, whose results must not be refused as sent too early.
      ipc_.advance_state(ControllerState::HANDSHAKE_PENDING, ControllerState::RUNNING);
      ipc_.send_handshake();
    }
    return VelmoraResult::success();
  }

  // Closes every channel (joining the reader threads) and sets STOPPED. Any
  // state, any number of times; never from a receive handler.
  void stop() {
    ipc_.set_state(ControllerState::STOPPED);
    close(frame_);
    close(cmp1_);
    close(cmp2_);
    close(mask_);
    // The control thread first: a reader waiting to hand it a packet then
    // returns at once.
    ctrl_dispatch_.stop();
    close(ctrl_);
  }

  // --- senders: RUNNING only (send_ipc_control also in HANDSHAKE_PENDING on
  // the active side). A failure carries its text; a packet that found no
  // free slot within 500 ms is a failure too.
  VelmoraResult send_frame(const unsigned char* data, std::uint64_t size, const media::ImageDetails& details) {
    return send_image(frame_, PacketType::Frame, data, size, details, "IPC connection not available. Frame not sent.",
                      "Frame", "VelmoraCommunicator::send_frame");
  }
  VelmoraResult send_background_image(const unsigned char* data, std::uint64_t size,
                                      const media::ImageDetails& details) {
    return send_image(frame_, PacketType::Background, data, size, details,
                      "IPC connection not available. Background image data not sent.", "Background image data",
                      "VelmoraCommunicator::send_background_image");
  }
  VelmoraResult send_composite(const unsigned char* data, std::uint64_t size, const media::ImageDetails& details) {
    if (details.format == media::ImageFormat::Unknown) {
      return VelmoraResult::failure("Composite format is Unknown. Composite not sent.");
    }
    if (details.stream_id == 0) {
      return send_image(cmp1_, PacketType::Composite, data, size, details,
                        "IPC connection not available. Composite not sent.", "Composite",
                        "VelmoraCommunicator::send_composite");
    }
    return send_image(cmp2_, PacketType::Composite, data, size, details,
                      "IPC connection not available. Composite not sent.", "Composite",
                      "VelmoraCommunicator::send_composite");
  }
  VelmoraResult send_mask(const unsigned char* data, std::uint64_t size, const media::ImageDetails& details) {
    return send_image(mask_, PacketType::Mask, data, size, details, "IPC connection not available. Mask not sent.",
                      "Mask", "VelmoraCommunicator::send_mask");
  }
  VelmoraResult send_control(const std::string& text) {
    return send_text(PacketType::Control, text, ipc_.is_connected(),
                     "IPC connection not available. Control message not sent.\n" + text, "Control message",
                     "VelmoraCommunicator::send_control");
  }
  VelmoraResult send_info(const std::string& text) {
    return send_text(PacketType::Info, text, ipc_.is_connected(),
                     "IPC connection not available. Info message not sent.\n" + text, "Info message",
                     "VelmoraCommunicator::send_info");
  }
  VelmoraResult send_ipc_control(const std::string& text) {
    const bool allowed = ipc_.is_connected() || (ipc_.passive() == 0 && ipc_.is_handshake_pending());
    return send_text(PacketType::IPCControl, text, allowed,
                     "IPC connection not available. Control message not sent.\n" + text, "Control message",
                     "VelmoraCommunicator::send_ipc_control");
  }
  VelmoraResult send_gesture(const std::string& text) {
    log("VelmoraCommunicator::send_gesture", "send_gesture : ", text);
    return send_text(PacketType::Gesture, text, ipc_.is_connected(),
                     "IPC connection not available. String not sent.\n" + text, "String",
                     "VelmoraCommunicator::send_gesture");
  }
  VelmoraResult send_brb(bool flag) {
    const std::string text = flag ? "1" : "0";
    log("VelmoraCommunicator::send_brb", "send_brb : ", text);
    return send_text(PacketType::BRB, text, ipc_.is_connected(), "IPC connection not available. BRB not sent : " + text,
                     "BRB", "VelmoraCommunicator::send_brb");
  }

  // Frame slots handed to the owner and not yet released (-1 while closed).
  std::int32_t frame_slots_in_use() const { return frame_.endpoint.pipe_status(); }

  // Slots of the named channel ("frame", "cmp1", "cmp2", "mask", "ctrl") that
  // this side took by reading and has not released yet: 0 for a ring it only
  // writes, -1 while the channel is closed or for another name.
  std::int32_t held_slot_count(const std::string& channel) const {
    if (channel == frame_.name) return frame_.endpoint.pipe_status();
    if (channel == cmp1_.name) return cmp1_.endpoint.pipe_status();
    if (channel == cmp2_.name) return cmp2_.endpoint.pipe_status();
    if (channel == mask_.name) return mask_.endpoint.pipe_status();
    if (channel == ctrl_.name) return ctrl_.endpoint.receiver.pipe_status();
    return -1;
  }

  std::string send_topic() const {
    std::lock_guard lock(topics_mutex_);
    return send_topic_;
  }
  std::string recv_topic() const {
    std::lock_guard lock(topics_mutex_);
    return recv_topic_;
  }

 private:
  template <typename... Parts>
  static void log(LogSite where, const Parts&... parts) {
    communicator_log<side>(where, parts...);
  }

  static std::string failed_write(const char* noun) { return std::string("IPC write failed. ") + noun + " not sent."; }

  // --- opening and closing the three kinds of endpoint.
  template <typename E>
  static constexpr bool is_channel = requires(E& e) { e.sender; e.receiver; };
  template <typename E>
  static constexpr bool is_receiver = requires(E& e) { e.handler; };

  template <typename E>
  bool open(ChannelHandle<E>& handle, const std::string& send_topic, const std::string& recv_topic) {
    // A start without a stop in between must not leave the previous ring and
    // its reader thread running.
    close(handle);
    if constexpr (is_channel<E>) {
      const std::string send_name = send_topic + "_" + handle.name;
      const std::string recv_name = recv_topic + "_" + handle.name;
      const bool opened = handle.endpoint.start(send_name, recv_name, false);
      log("VelmoraCommunicator::ChannelHandle::open", "VelmoraChannel ", send_name, " : ", recv_name,
          " Res=", opened ? 1 : 0);
      return opened;
    } else if constexpr (is_receiver<E>) {
      const std::string name = recv_topic + "_" + handle.name;
      const bool opened = handle.endpoint.start(name);
      log("VelmoraCommunicator::ChannelHandle::open", "VelmoraChannel ", name, " Res=", opened ? 1 : 0);
      return opened;
    } else {
      const std::string name = send_topic + "_" + handle.name;
      const bool opened = handle.endpoint.start(name, false);
      log("VelmoraCommunicator::ChannelHandle::open", "VelmoraChannel ", name, " Res=", opened ? 1 : 0);
      return opened;
    }
  }

  template <typename E>
  static void close(ChannelHandle<E>& handle) {
    if constexpr (is_channel<E>) {
      handle.endpoint.stop();
    } else if constexpr (is_receiver<E>) {
      handle.endpoint.stop();
    } else {
      if (handle.endpoint.is_open()) handle.endpoint.reset();
    }
  }

  // --- senders.
  template <typename E>
  VelmoraResult send_image(ChannelHandle<E>& handle, PacketType type, const unsigned char* data, std::uint64_t size,
                           const media::ImageDetails& details, const char* refusal, const char* noun,
                           const char* where) {
    using P = typename E::slot_type::payload_type;
    if (!ipc_.is_connected()) {
      log(where, refusal);
      return VelmoraResult::failure(refusal);
    }
    if (size > P::capacity) {
      // A byte count the payload area cannot hold is refused outright.
      return VelmoraResult::failure(make_error_code(errc::velmora_errc::kImageSendFailed).message());
    }
    const std::string id = send_topic();
    std::lock_guard lock(handle.mutex);
    const bool sent = handle.endpoint.send(
        id, static_cast<std::int32_t>(type), data, size, [&details](P& packet) { packet.details = details; }, 500);
    if (!sent) return VelmoraResult::failure(failed_write(noun));
    return VelmoraResult::success();
  }

  VelmoraResult send_text(PacketType type, const std::string& text, bool allowed, const std::string& refusal,
                          const char* noun, const char* where) {
    if (!allowed) {
      log(where, refusal);
      return VelmoraResult::failure(refusal);
    }
    const std::string id = send_topic();
    std::lock_guard lock(ctrl_.mutex);
    if (!ctrl_.endpoint.sender.send(id, static_cast<std::int32_t>(type), text, nullptr, 500)) {
      return VelmoraResult::failure(failed_write(noun));
    }
    return VelmoraResult::success();
  }

  // --- receive handlers.
  void install_handlers() {
    if constexpr (side == kControllerSide) {
      auto composite = [this](const std::string&, const ImagePacket& packet,
                              const typename channels::composite::release_function& release) {
        return on_composite_packet(packet, release);
      };
      cmp1_.endpoint.handler = composite;
      cmp2_.endpoint.handler = composite;
      mask_.endpoint.handler = [this](const std::string&, const MaskPacket& packet,
                                      const typename channels::mask::release_function& release) {
        return on_mask_packet(packet, release);
      };
    } else {
      frame_.endpoint.handler = [this](const std::string&, const ImagePacket& packet,
                                       const typename channels::frame::release_function& release) {
        return on_frame_packet(packet, release);
      };
    }
    ctrl_.endpoint.receiver.handler = [this](const std::string&, const ControlPacket& packet,
                                             const typename channels::ctrl::receive_part::release_function&) {
      if (packet.size > ControlPacket::capacity) {
        log("VelmoraCommunicator::on_control", "control channel received packet type : ",
            packet_type_name(packet.type), " with a size beyond its payload area: ", packet.size);
        return true;
      }
      ctrl_dispatch_.push(packet.type, detail::text_of(packet));
      return true;
    };
  }

  template <typename Release>
  bool on_frame_packet(const ImagePacket& packet, const Release& release) {
    switch (static_cast<PacketType>(packet.type)) {
      case PacketType::Frame:
        if (!detail::image_size_matches(packet)) {
          log("VelmoraCommunicator::on_frame", "on_frame : Image data does not match expected size.");
          return true;
        }
        owner_->on_frame(detail::wrap_image(packet, release));
        return false;
      case PacketType::Background:
        if (!detail::image_size_matches(packet)) {
          log("VelmoraCommunicator::on_background_image",
              "on_background_image : Image data does not match expected size.");
          return true;
        }
        owner_->on_background_image(detail::wrap_image(packet, release));
        return false;
      default:
        log("VelmoraCommunicator::on_frame", "frame channel received packet type : ", packet_type_name(packet.type),
            " but can not handle this type.");
        return true;
    }
  }

  template <typename Release>
  bool on_composite_packet(const ImagePacket& packet, const Release& release) {
    if (static_cast<PacketType>(packet.type) != PacketType::Composite) {
      log("VelmoraCommunicator::on_composite", "composite channel received packet type: '",
          packet_type_name(packet.type), "' but can not handle this type. Size: ", packet.size);
      return true;
    }
    if (!detail::image_size_matches(packet)) {
      log("VelmoraCommunicator::on_composite", "on_composite : Image data does not match expected size.");
      return true;
    }
    owner_->on_composite(detail::wrap_image(packet, release));
    return false;
  }

  template <typename Release>
  bool on_mask_packet(const MaskPacket& packet, const Release& release) {
    if (static_cast<PacketType>(packet.type) != PacketType::Mask) {
      log("VelmoraCommunicator::on_mask", "mask channel received packet type : ", packet_type_name(packet.type),
          " but can not handle this type.");
      return true;
    }
    if (!detail::image_size_matches(packet)) {
      log("VelmoraCommunicator::on_mask", "on_mask : Image data does not match expected size.");
      return true;
    }
    owner_->on_mask(detail::wrap_image(packet, release));
    return false;
  }

  void on_ctrl_packet(std::int32_t packet_type, const std::string& text) {
    const auto type = static_cast<PacketType>(packet_type);
    if (type == PacketType::IPCControl) {
      ipc_.on_ipc_control(text);
      return;
    }
    if (type == PacketType::Info) {
      owner_->on_info(text);
      return;
    }
    if constexpr (side == kControllerSide) {
      if (type == PacketType::Gesture) {
        owner_->on_gesture(text);
        return;
      }
      if (type == PacketType::BRB) {
        owner_->on_brb(text == "1");
        return;
      }
    } else {
      if (type == PacketType::Control) {
        log("VelmoraCommunicator::on_control", "Control dataSize : ", text.size());
        owner_->on_control(text);
        return;
      }
    }
    log("VelmoraCommunicator::on_control", "control channel received packet type : ", packet_type_name(packet_type),
        " but can not handle this type.");
  }

  ChannelHandle<typename channels::frame> frame_{"frame"};
  ChannelHandle<typename channels::composite> cmp1_{"cmp1"};
  ChannelHandle<typename channels::composite> cmp2_{"cmp2"};
  ChannelHandle<typename channels::mask> mask_{"mask"};
  ChannelHandle<typename channels::ctrl> ctrl_{"ctrl"};
  ControlDispatch ctrl_dispatch_;
  Owner* owner_;
  mutable std::mutex topics_mutex_;
  std::string send_topic_;
  std::string recv_topic_;
  Manager ipc_;
};

}  // namespace velmora::comms

#endif  // VELMORA_COMMS_COMMS_VELMORA_COMMUNICATOR_H_
