// What calculator code includes: calculators, contracts, contexts, packets,
// timestamps, registration, status macros and logging. Protobuf headers are
// not pulled in here; include "deps/mediapipe/framework/calculator.pb.h" to
// build configurations.
#ifndef DEPS_MEDIAPIPE_FRAMEWORK_CALCULATOR_FRAMEWORK_H_
#define DEPS_MEDIAPIPE_FRAMEWORK_CALCULATOR_FRAMEWORK_H_

#include "deps/mediapipe/framework/calculator_base.h"
#include "deps/mediapipe/framework/calculator_context.h"
#include "deps/mediapipe/framework/calculator_contract.h"
#include "deps/mediapipe/framework/calculator_registry.h"
#include "deps/mediapipe/framework/collection.h"
#include "deps/mediapipe/framework/packet.h"
#include "deps/mediapipe/framework/packet_type.h"
#include "deps/mediapipe/framework/port/logging.h"
#include "deps/mediapipe/framework/port/ret_check.h"
#include "deps/mediapipe/framework/port/status.h"
#include "deps/mediapipe/framework/timestamp.h"
#include "deps/mediapipe/framework/tool/status_util.h"

#endif  // DEPS_MEDIAPIPE_FRAMEWORK_CALCULATOR_FRAMEWORK_H_
