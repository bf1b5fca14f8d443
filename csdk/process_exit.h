// How the process ends when a callable raises SystemExit on a thread that
// has no Python caller to raise it to (the feed thread, a native thread):
// as a sys.exit on the main thread would end it.
//
// The exit is handed to the main thread, which raises SystemExit(status)
// at its next bytecode (or, inside py_zqi_run or zqi_poll, when that call
// ends), so its `finally` blocks, the atexit handlers, buffered files and
// non-daemon threads all behave as in Python. There is one exit only: the
// first claim wins, later ones are dropped. Only when the main thread does
// not take it within a short bound (it is blocked in a C call: reading
// stdin, waiting for a lock) does the handing thread end the process itself,
// quickly, flushing only the standard streams it can take without waiting.
//
// State: one atomic claim and its status, process-wide (atomics, no lock).
#ifndef CSDK_PROCESS_EXIT_H
#define CSDK_PROCESS_EXIT_H

#include <Python.h>

namespace csdk {

// Whether the calling thread is the process's main thread (its thread id is
// the process id), where the interpreter runs signal handlers and exits.
bool on_main_thread();

// The status the pending SystemExit asks for, by the interpreter's own rule
// at top level: None gives 0, an int itself, anything else is written to
// standard error and gives 1. Clears the exception. The interpreter lock
// must be held.
int system_exit_status();

// Sets SystemExit(status) pending (or the error of building it) and returns
// -1. The interpreter lock must be held.
int raise_system_exit(int status);

// Hands the pending SystemExit (raised on a thread with no Python caller)
// to the main thread and waits, with the interpreter lock given up, until
// it is taken; clears the exception. A later exit than the first, and one
// raised while shutdown is under way (the shutdown hook takes it), return at
// once. The interpreter lock must be held.
void hand_exit_to_main();

// Takes the claimed exit that nobody took yet: true with its status. Any
// thread; touches nothing of the interpreter.
bool take_claimed_exit(int* status);

// Raises SystemExit(status) from the shutdown hook, for an exit that the
// main thread did not take before it began to exit. The interpreter exits
// again for it, as for a SystemExit raised by an exit handler. NULL with the
// exception set. The interpreter lock must be held.
PyObject* exit_from_shutdown(int status);

// Ends the process now with `status`: shuts events out, flushes standard
// output and standard error where their locks are free, and exits without
// running anything else. Needs no interpreter lock.
[[noreturn]] void exit_now(int status);

}  // namespace csdk

#endif  // CSDK_PROCESS_EXIT_H
