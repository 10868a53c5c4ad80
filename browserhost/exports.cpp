// The shared library itself holds nothing but the linked module; this unit
// exists so the library has a source of its own.
#include "browserhost/class_factory.h"
