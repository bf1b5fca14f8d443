// Argument binding: the texts of every argument error and the binder of the
// named-parameters form (each parameter by position or by keyword).
#ifndef CSDK_ARGUMENT_BINDING_H
#define CSDK_ARGUMENT_BINDING_H

#include <Python.h>

#include "ref.h"

namespace csdk {

// Method entries store every C function as PyCFunction and the interpreter
// calls it back with the signature its flags name. Going through void(*)(void)
// keeps -Wcast-function-type quiet for exactly this intended cast.
inline PyCFunction keywords_function(PyCFunctionWithKeywords f) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(f));
}

struct Signature {
  const char* name;           // the function's own name, used in every message
  const char* const* params;  // parameter names, in order
  Py_ssize_t nparams;
  Py_ssize_t nrequired;  // parameters without a default come first
};

// The most parameters a Signature may name.
constexpr Py_ssize_t kMaxParameters = 8;

// Binds `args` (a tuple) and `kw` (a dict or NULL) to `out[0..nparams)`:
// borrowed references, NULL for an optional parameter left unfilled.
// Returns 0, or -1 with TypeError set. Checks, in this order: too many
// positional arguments; each keyword (not a string, multiple values,
// unexpected), in dictionary order; required parameters left missing.
// Borrowing is safe only while `kw` is private to the call (as the binding
// function type guarantees): a built-in function called as f(**d) receives
// the caller's own d, which Python code run later in the call may empty.
int bind_arguments(const Signature& sig, PyObject* args, PyObject* kw, PyObject** out);

// The same, holding a new reference to each bound value (an empty Ref for an
// optional parameter left unfilled), so the values outlive any change to
// `kw` made by Python code during the call.
int bind_arguments(const Signature& sig, PyObject* args, PyObject* kw, Ref* out);

// For the any-arguments form: -1 with TypeError set when a key of `kw` is
// neither str nor unicode.
int check_keywords_are_strings(const char* fname, PyObject* kw);

// Raises the no-keywords / count errors of the no-arguments and one-object
// forms; each returns -1 with TypeError set.
int raise_no_keywords(const char* fname);
int raise_takes_no_arguments(const char* fname, Py_ssize_t given);
int raise_takes_exactly_one(const char* fname, Py_ssize_t given);

}  // namespace csdk

#endif  // CSDK_ARGUMENT_BINDING_H
