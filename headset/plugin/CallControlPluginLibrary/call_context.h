// The library's view of the softphone's calls and mute state (standalone
// mode). The softphone event handler changes it through the read-write view,
// the headset event handler reads it through the read-only view.
//
// Thread safety: none. Both handlers touch it only from tasks on the task
// executor's worker, one at a time.
#ifndef HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_CALL_CONTEXT_H_
#define HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_CALL_CONTEXT_H_

#include <cstdint>
#include <string>
#include <vector>

namespace ccpluginlibrary {

enum class CallState : std::int32_t { Incoming = 0, Outgoing = 1, Active = 2, Held = 3 };

struct CallEntry {
  std::string callId;
  CallState state = CallState::Incoming;
};

class IReadOnlyCallContext {
 public:
  virtual ~IReadOnlyCallContext() = default;
  virtual const std::vector<CallEntry>& GetCalls() const = 0;
  virtual bool IsMuted() const = 0;
};

class IReadWriteCallContext {
 public:
  virtual ~IReadWriteCallContext() = default;
  virtual std::vector<CallEntry>& GetCalls() = 0;
  virtual bool IsMuted() const = 0;
  // Stores the flag and returns it.
  virtual bool SetMuted(bool muted) = 0;
};

class CCallContext : public IReadOnlyCallContext, public IReadWriteCallContext {
 public:
  const std::vector<CallEntry>& GetCalls() const override { return calls_; }
  std::vector<CallEntry>& GetCalls() override { return calls_; }
  bool IsMuted() const override { return muted_; }
  bool SetMuted(bool muted) override { return muted_ = muted; }

 private:
  std::vector<CallEntry> calls_;
  bool muted_ = false;
};

}  // namespace ccpluginlibrary

#endif  // HEADSET_PLUGIN_CALLCONTROLPLUGINLIBRARY_CALL_CONTEXT_H_
