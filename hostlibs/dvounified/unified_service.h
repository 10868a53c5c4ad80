// Our layer for the client's service framework: the base of every service that
// the service factory hands out.
#ifndef HOSTLIBS_DVOUNIFIED_UNIFIED_SERVICE_H_
#define HOSTLIBS_DVOUNIFIED_UNIFIED_SERVICE_H_

namespace DVOUnified {

// Callers look a service up by the run-time type name of its interface and cast
// the result down to that interface.
class UnifiedService {
 public:
  virtual ~UnifiedService() = default;
};

}  // namespace DVOUnified

#endif  // HOSTLIBS_DVOUNIFIED_UNIFIED_SERVICE_H_
