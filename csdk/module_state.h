// What the module keeps for the life of the process: its module object and
// dictionary, the builtins cached at import, and interned name constants.
// Everything Python code can change lives in the module dictionary and is
// looked up by name at each use. The only other state, none of it a lock:
//  - the bridge's gate (exit_gate.h): atomics counting the deliveries under
//    way in two slots by epoch, and the switch that shuts events out at exit;
//  - each thread's own state (thread_local.h): its deliveries by slot, its
//    innermost blocking call (whose scope lives on the caller's stack,
//    blocking_call.h) and its count of the main thread's calls;
//  - how a run ends (run_ending.h): the request, atomics that the SIGINT
//    recorder, the stopper and the watcher share, the wake-up pipe, the
//    exit waiting for the main thread, SIGINT's and SIGURG's saved actions,
//    and whether the feed thread was started;
//  - the record classes' shortcuts (record_shortcuts.h): what each class
//    looked like when made, held for the life of the process, and the dict
//    type whose code they reach directly.
// The interpreter lock is held for every native call except zqi_run and
// zqi_stop, which may wait.
#ifndef CSDK_MODULE_STATE_H
#define CSDK_MODULE_STATE_H

#include <Python.h>

#include "ref.h"

namespace csdk {

// Interned str constants used as names and fixed values. Immutable, made once
// at import before anything can use them.
// clang-format off
#define CSDK_INTERNED(X)                                                                  \
  X(IS_PY2) X(IS_PY3) X(f) X(CSDK_OPERATE_SUCCESS) X(rovazozarizo) X(abnormal_check)     \
  X(c_status_fail) X(py_zqi_strerror) X(functools) X(platform) X(wraps) X(uname)         \
  X(lower) X(encode) X(decode) X(debug) X(warning) X(format) X(get) X(data) X(setter)    \
  X(object) X(property) X(super) X(ascii) X(utf8) X(windows) X(linux) X(__setattr__)     \
  X(__str__) X(__repr__) X(__import__) X(c_sdk) X(adapt_to_python3)                      \
  X(abnormal_check_decorator) X(__builtins__) X(__test__) X(zqi_init) X(zqi_poll)        \
  X(zqi_strerror)
// clang-format on

struct Interned {
#define CSDK_DECLARE_NAME(n) PyObject* n;
  CSDK_INTERNED(CSDK_DECLARE_NAME)
#undef CSDK_DECLARE_NAME
  PyObject* empty_str;  // ""
};

// Set by the import; an import that fails and is tried again replaces each
// member, releasing what the failed one left.
struct ModuleState {
  Ref module;    // empty until an import has succeeded
  Ref dict;      // the module's dictionary, for the life of the process
  Ref object;    // builtins cached at import; rebinding them later
  Ref property;  // in __builtin__ has no effect on the module
  Ref super;
  // The status checks' log templates (unicode), made once.
  Ref template_named;
  Ref template_unnamed;
  Ref template_warning;
};

// Never destroyed: static destructors run after the interpreter is gone,
// when releasing a reference could only do harm.
extern NeverDestroyed<ModuleState> g_state_holder;
inline constexpr ModuleState& g_state = g_state_holder.value;
extern Interned g_names;

// Makes the interned constants; -1 with an error set on failure.
int init_interned();

// The module-level name `name` (an interned str): the module dictionary first,
// then the interpreter's builtins. NameError when neither has it.
// The interpreter lock must be held.
Ref lookup_global(PyObject* name);

// Text of the NameError raised for a missing name.
extern const char* const kNameNotDefined;

}  // namespace csdk

#endif  // CSDK_MODULE_STATE_H
