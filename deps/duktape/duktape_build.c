/* The packaged duktape.c, compiled under our configuration: the overrides are
 * in effect before the packaged source includes its own duk_config.h, whose
 * include guard then keeps it from being read again. */
#define DUK_COMPILING_DUKTAPE /* as duktape.c sets it: its config sections depend on it */
#include "deps/duktape/duk_parlune_config.h"

#include PARLUNE_DUKTAPE_SOURCE

int duk_parlune_exec_timeout_check(void* udata) {
  const duk_parlune_hooks* hooks = (const duk_parlune_hooks*)udata;
  return hooks != NULL && hooks->exec_timeout != NULL && hooks->exec_timeout(udata) != 0;
}

double duk_parlune_date_now(void* udata) {
  const duk_parlune_hooks* hooks = (const duk_parlune_hooks*)udata;
  if (hooks != NULL && hooks->date_now != NULL) {
    return hooks->date_now(udata);
  }
  return duk_bi_date_get_now_gettimeofday();
}

int duk_parlune_native_check(void* udata) {
  /* The same sticky answer as the interrupt's: once the time is up, every
   * native step throws until the call into the engine has returned. */
  return duk_parlune_exec_timeout_check(udata);
}
