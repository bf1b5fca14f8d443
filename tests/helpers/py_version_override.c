/* Preloaded into a test interpreter (LD_PRELOAD) to make Py_GetVersion report
 * the version named by DAVEVE_FORCED_PY_VERSION, so that the module's
 * interpreter-version check can be driven without another interpreter. The
 * interpreter is a shared-libpython build, so this definition interposes on
 * every caller, the module included. Without the variable it defers to the
 * real function. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>

typedef const char* (*version_fn)(void);

__attribute__((visibility("default"))) const char* Py_GetVersion(void) {
  const char* forced = getenv("DAVEVE_FORCED_PY_VERSION");
  if (forced) return forced;
  version_fn real;
  /* dlsym hands back a data pointer; copying it is how POSIX converts it. */
  void* sym = dlsym(RTLD_NEXT, "Py_GetVersion");
  if (!sym) return "";
  *(void**)&real = sym;
  return real();
}
