// What /proc tells a test about processes and threads: whether a child has
// ended, which children a process has, whether a thread sleeps. One reading of
// the stat line for all of them (the name in parentheses may hold any
// character, so the fields are read after its last ')').
//
// Thread safety: no state of its own; any thread may call.
#ifndef TESTKIT_PROC_PROC_H_
#define TESTKIT_PROC_PROC_H_

#include <sys/types.h>

#include <vector>

namespace testkit::proc {

// The state letter of process `pid` ('R', 'S', 'D', 'Z', ...), or 0 when
// there is no such process.
char state(pid_t pid);
// The same for thread `tid` of process `pid`.
char thread_state(pid_t pid, pid_t tid);

// True once `pid` is gone or a zombie (a reparented child in a container
// whose first process does not reap is left a zombie).
bool ended(pid_t pid);

// Processes whose parent is `parent`, zombies included (a child not reaped is
// left over too).
std::vector<pid_t> children_of(pid_t parent);

}  // namespace testkit::proc

#endif  // TESTKIT_PROC_PROC_H_
