// The event that stops the library's main thread. One static instance,
// never deleted: it can be posted again and again.
#ifndef COMMKIT_CORE_CM_SIGNAL_STOP_H_
#define COMMKIT_CORE_CM_SIGNAL_STOP_H_

#include "commkit/core/cm_defines.h"
#include "commkit/core/cm_interfaces.h"

class CM_EXPORT CCmSignalStop : public ICmEvent {
 public:
  static CCmSignalStop* Instance() { return &s_SignalStopSingleton; }

  // Stops the main thread; 10001 when there is none. The argument is unused.
  CmResult Launch(int aSig);
  // Prints "CCmSignalStop::OnEventFire. tid=<id>." and stops the main
  // thread; 10005 when there is none.
  CmResult OnEventFire() override;
  void OnDestorySelf() override {}

  static CCmSignalStop s_SignalStopSingleton;

 private:
  CCmSignalStop() = default;
  ~CCmSignalStop() override = default;
  [[maybe_unused]] int32_t m_nValue = 0;
};

#endif  // COMMKIT_CORE_CM_SIGNAL_STOP_H_
