// Routes the other log hooks of the processor into its logger: the graph
// framework's LOG/VLOG/CHECK records and the communicator's processor lines.
//
// Call once, on the main thread, after logging is set up. The routes stay for
// the life of the process; until the logger exists they write nothing.
#ifndef VELMORA_ARCH_LOG_ROUTES_H_
#define VELMORA_ARCH_LOG_ROUTES_H_

namespace velmora::logging {

// LOG(INFO) info, LOG(WARNING) warning, LOG(ERROR) error, LOG(FATAL) and a
// failed CHECK fatal (the framework goes on after it), VLOG verbose; each
// record under the writing function's name.
void route_framework_logs();

// The communicator's processor lines, at info, under the writer it names.
void route_comms_logs();

}  // namespace velmora::logging

#endif  // VELMORA_ARCH_LOG_ROUTES_H_
