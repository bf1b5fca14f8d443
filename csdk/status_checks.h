// Status checks shared by the wrappers.
#ifndef CSDK_STATUS_CHECKS_H
#define CSDK_STATUS_CHECKS_H

#include <Python.h>

#include "ref.h"

namespace csdk {

// py_zqi_strerror(status).decode("utf8"), both looked up now.
Ref error_text(PyObject* status);

// Looks up the module's abnormal_check now and calls it with `status`,
// dropping its result. 0, or -1 with the error set.
int run_abnormal_check(PyObject* status);

// Whether `status` equals the module's CSDK_OPERATE_SUCCESS, looked up
// now: 1 or 0, or -1 with the error set.
int status_is_success(int status);

// Logs `text` (a str) at warning level through the module's rovazozarizo,
// looked up now. 0, or -1 with the error set.
int log_warning(const char* text);

// Makes the log templates; -1 with an error set on failure.
int init_status_checks();

}  // namespace csdk

#endif  // CSDK_STATUS_CHECKS_H
