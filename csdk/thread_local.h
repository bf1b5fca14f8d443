// Thread-locals of the module, read on every event.
//
// `__thread` rather than C++ `thread_local`: a plain C thread-local needs no
// wrapper call to check for dynamic initialisation when used from another
// file. The production build reaches it through TLS descriptors (the gnu2
// dialect, set in the build), so the module claims no static TLS and a late
// dlopen beside other libraries never fails for want of it. The sanitizer
// build keeps the initial-exec model: its leak scan mis-reads the dynamic
// TLS of a late-loaded library on this glibc.
#ifndef CSDK_THREAD_LOCAL_H
#define CSDK_THREAD_LOCAL_H

#if defined(CSDK_SANITIZE)
#define CSDK_THREAD_LOCAL __thread __attribute__((tls_model("initial-exec")))
#else
#define CSDK_THREAD_LOCAL __thread
#endif

#endif  // CSDK_THREAD_LOCAL_H
