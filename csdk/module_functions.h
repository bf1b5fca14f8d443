// Method entries of the module-level functions, each defined beside the code
// of its concept, and the native callables made at the end of the import.
#ifndef CSDK_MODULE_FUNCTIONS_H
#define CSDK_MODULE_FUNCTIONS_H

#include <Python.h>

#include "ref.h"

namespace csdk {

// platform_helpers.cpp
extern PyMethodDef is_windows_def;
extern PyMethodDef is_linux_def;
// decorators.cpp
extern PyMethodDef adapt_to_python3_def;
extern PyMethodDef abnormal_check_decorator_def;
// status_checks.cpp
extern PyMethodDef c_status_ok_def;
extern PyMethodDef c_status_fail_def;
extern PyMethodDef abnormal_check_def;
// snapshot.cpp, lifecycle_wrappers.cpp, subscription_wrappers.cpp, event_bridge.cpp
extern PyMethodDef py_zqi_current_def;
extern PyMethodDef py_zqi_get_serv_addr_def;
extern PyMethodDef py_zqi_set_data_callback_def;
extern PyMethodDef py_zqi_subscribe_def;
extern PyMethodDef py_zqi_set_token_def;
extern PyMethodDef py_zqi_unsubscribe_def;
extern PyMethodDef py_zqi_set_serv_addr_def;
extern PyMethodDef py_zqi_run_def;
extern PyMethodDef py_zqi_start_def;
extern PyMethodDef py_zqi_stop_def;
extern PyMethodDef py_zqi_set_version_def;
extern PyMethodDef py_zqi_set_timer_def;
extern PyMethodDef py_zqi_get_c_version_def;
// native_callables.cpp
extern PyMethodDef py_zqi_strerror_def;

// Native callables named "wrap" over a function address (native_callables.cpp).
Ref int_cfunc_to_py(int (*f)(void));
// The same for a function that delivers events on the caller's thread
// (zqi_poll): the call is a blocking call (blocking_call.h).
Ref delivering_int_cfunc_to_py(int (*f)(void));
Ref cstr_int_cfunc_to_py(const char* (*f)(int));
int init_native_callable_types();

}  // namespace csdk

#endif  // CSDK_MODULE_FUNCTIONS_H
