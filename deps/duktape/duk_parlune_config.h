/* Our configuration of the packaged duktape: its own duk_config.h, then the
 * options we change. Everything that compiles against duktape includes this
 * header (through duktape_parlune.h) so the library and its callers agree. */
#ifndef DEPS_DUKTAPE_DUK_PARLUNE_CONFIG_H_
#define DEPS_DUKTAPE_DUK_PARLUNE_CONFIG_H_

#include <duk_config.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The hooks a heap's user data starts with (duk_create_heap's heap_udata).
 * Either member may be null: no time-out, and the system's date. */
typedef struct duk_parlune_hooks {
  /* Non-zero once the running code has used up its time; must stay non-zero
   * until the call into the engine has returned (the engine keeps throwing
   * while it unwinds, so a script cannot catch its way past the limit). */
  int (*exec_timeout)(void* udata);
  /* Milliseconds since 1 January 1970 (UTC): what Date.now() answers. */
  double (*date_now)(void* udata);
} duk_parlune_hooks;

int duk_parlune_exec_timeout_check(void* udata);
double duk_parlune_date_now(void* udata);
/* The native-code check: non-zero once the time is used up. */
int duk_parlune_native_check(void* udata);

#ifdef __cplusplus
}
#endif

/* Checked every few thousand instructions, also inside try/catch and loops. */
#undef DUK_USE_INTERRUPT_COUNTER
#define DUK_USE_INTERRUPT_COUNTER
#undef DUK_USE_EXEC_TIMEOUT_CHECK
#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) duk_parlune_exec_timeout_check((udata))

/* The interrupt counter runs only between byte-code instructions: the
 * regular-expression executor, JSON and the built-ins run natively without
 * reaching it (a backtracking expression runs for minutes). The engine asks
 * its native-stack check at every native call and at every backtracking step
 * of the expression executor; answering the time-out there ends them within
 * the same limit. Expanded only inside duk_native_stack_check(thr). */
#undef DUK_USE_NATIVE_STACK_CHECK
#define DUK_USE_NATIVE_STACK_CHECK() duk_parlune_native_check((thr)->heap->heap_udata)

/* The date comes from the caller's clock (a test drives it). Called with the
 * engine's thread inside duktape.c, where the heap's layout is known. */
#undef DUK_USE_DATE_GET_NOW
#define DUK_USE_DATE_GET_NOW(thr) duk_parlune_date_now((thr)->heap->heap_udata)

/* Limits on native recursion (the compiler's, the regular-expression engine's,
 * JSON's, calls through built-ins): an untrusted script may run on any thread,
 * whose stack may be far smaller than a main thread's. Script-to-script calls
 * do not recurse natively and keep the call-stack limit. */
#undef DUK_USE_COMPILER_RECLIMIT
#define DUK_USE_COMPILER_RECLIMIT 500
#undef DUK_USE_NATIVE_CALL_RECLIMIT
#define DUK_USE_NATIVE_CALL_RECLIMIT 200
#undef DUK_USE_REGEXP_COMPILER_RECLIMIT
#define DUK_USE_REGEXP_COMPILER_RECLIMIT 1000
#undef DUK_USE_REGEXP_EXECUTOR_RECLIMIT
#define DUK_USE_REGEXP_EXECUTOR_RECLIMIT 1000
#undef DUK_USE_JSON_DEC_RECLIMIT
#define DUK_USE_JSON_DEC_RECLIMIT 200
#undef DUK_USE_JSON_ENC_RECLIMIT
#define DUK_USE_JSON_ENC_RECLIMIT 200
#undef DUK_USE_CALLSTACK_LIMIT
#define DUK_USE_CALLSTACK_LIMIT 2000

#endif /* DEPS_DUKTAPE_DUK_PARLUNE_CONFIG_H_ */
