// Traceback entries for exceptions that pass out of the module's functions.
#ifndef CSDK_TRACEBACK_H
#define CSDK_TRACEBACK_H

namespace csdk {

// Adds a frame named `funcname` ("c_sdk.py_zqi_current") to the traceback of
// the pending exception. An error must be set; it stays set.
void add_traceback(const char* funcname, const char* filename, int line);

}  // namespace csdk

// Records the source line of the failure for the entry.
#define CSDK_TRACEBACK(funcname) ::csdk::add_traceback((funcname), "csdk/" __FILE_NAME__, __LINE__)

#endif  // CSDK_TRACEBACK_H
