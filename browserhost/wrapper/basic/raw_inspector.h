// How every wrapper object hands out the runtime interface it holds.
#ifndef BROWSERHOST_WRAPPER_BASIC_RAW_INSPECTOR_H_
#define BROWSERHOST_WRAPPER_BASIC_RAW_INSPECTOR_H_

#include "hostlibs/com/com.h"

class RawInspector {
 public:
  virtual ~RawInspector() = default;
  // For an id the object knows: true, and `out` holds the interface with one
  // reference the caller releases (possibly nullptr where the object has not
  // got it yet). For any other id: false, and `out` is not written.
  virtual bool Inspect(GUID iid, void** out) = 0;
};

#endif  // BROWSERHOST_WRAPPER_BASIC_RAW_INSPECTOR_H_
