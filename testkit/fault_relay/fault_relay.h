// A loopback relay that a test puts between a client and a server to break
// the link on purpose.
//
// TcpRelay listens on 127.0.0.1 (a port of the system's choice) and, for
// every connection it accepts, connects to the target port and forwards the
// bytes both ways. The test drives it: cut every live connection now (a
// close, or a reset), arm a cut of one connection at a byte offset of one
// direction, optionally after reading and holding back further bytes that
// then never arrive (lost in flight); refuse new connections (the listening
// socket is closed, connects are refused) or swallow them (accepted, read,
// never forwarded); stall (nothing is read, so the senders' buffers fill).
// Every byte read from either side is recorded per connection.
//
// UdpRelay forwards datagrams between each client address and the target
// and drops the datagrams the test chose, counted per direction.
//
// Thread safety: every member may be called from any thread; each relay
// runs one thread of its own, joined by the destructor, which also closes
// every socket. Commands take effect before they return.
#ifndef TESTKIT_FAULT_RELAY_FAULT_RELAY_H_
#define TESTKIT_FAULT_RELAY_FAULT_RELAY_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <string>

namespace faultrelay {

enum class Dir { kToServer = 0, kToClient = 1 };
enum class Cut { kClose, kReset };

struct CutRule {
  Dir dir = Dir::kToServer;
  // Bytes of that direction forwarded before the cut.
  uint64_t offset = 0;
  // Bytes read after the offset and thrown away before the cut: the sender
  // saw them go, the receiver never gets them.
  uint64_t hold = 0;
  Cut how = Cut::kClose;
};

class TcpRelay {
 public:
  // Forwards to 127.0.0.1:target_port. Port() is 0 when the relay could not
  // listen.
  explicit TcpRelay(uint16_t target_port);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  uint16_t Port() const;
  // Accepted connections so far (live or not), numbered from 0.
  std::size_t Connections() const;
  std::size_t LiveConnections() const;

  // Cuts every live connection on both sides.
  void CutAll(Cut how);
  // Cuts connection `conn` (possibly one not accepted yet) by the rule; a
  // connection already past the offset is cut at once.
  void ArmCut(std::size_t conn, CutRule rule);
  // While on, new connections are refused (nothing listens on the port).
  void Refuse(bool on);
  // While on, new connections are accepted and read but never forwarded.
  void Swallow(bool on);
  // While on, nothing is read from any connection.
  void Stall(bool on);

  // Bytes that side sent on connection `conn` (read by the relay, whether
  // forwarded or not); empty for an unknown connection.
  std::string Sent(std::size_t conn, Dir dir) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class UdpRelay {
 public:
  explicit UdpRelay(uint16_t target_port);
  ~UdpRelay();
  UdpRelay(const UdpRelay&) = delete;
  UdpRelay& operator=(const UdpRelay&) = delete;

  uint16_t Port() const;
  // Datagrams of that direction with these indexes (0 first, counted over
  // every client) are read and dropped.
  void Drop(Dir dir, std::set<uint64_t> indexes);
  // Datagrams seen in that direction (dropped ones included).
  uint64_t Count(Dir dir) const;
  uint64_t Dropped(Dir dir) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace faultrelay

#endif  // TESTKIT_FAULT_RELAY_FAULT_RELAY_H_
