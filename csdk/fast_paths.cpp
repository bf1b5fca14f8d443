/*
 * Defines the SystemError text used when a callee returns null without setting an error.
 */
#include "fast_paths.h"

namespace csdk {

const char* const kNullResultWithoutError = "NULL result without error in PyObject_Call";

}  // namespace csdk
