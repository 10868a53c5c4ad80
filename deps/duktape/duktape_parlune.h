/* The duktape API as configured here. Include this, never <duktape.h> alone. */
#ifndef DEPS_DUKTAPE_DUKTAPE_PARLUNE_H_
#define DEPS_DUKTAPE_DUKTAPE_PARLUNE_H_

#include "deps/duktape/duk_parlune_config.h"

#include <duktape.h>

#endif /* DEPS_DUKTAPE_DUKTAPE_PARLUNE_H_ */
