// Tests only: a probe that every process-manager hook of a controller calls
// while the hook holds the controller, with the hook's name ("started",
// "stopped", "restarted", "crash", "config"), so that a test can let go of the
// controller right then. Null (the default) calls nothing.
#ifndef VELMORA_CONTROL_DETAILS_HOOK_PROBE_H_
#define VELMORA_CONTROL_DETAILS_HOOK_PROBE_H_

namespace velmora::control::details {

using HookProbe = void (*)(const char* hook);
void set_hook_probe(HookProbe probe);

}  // namespace velmora::control::details

#endif  // VELMORA_CONTROL_DETAILS_HOOK_PROBE_H_
