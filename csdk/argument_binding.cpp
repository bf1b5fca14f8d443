/*
 * Holds the module's argument-error texts and the binder for functions with named parameters. The
 * raw bind_arguments copies the positional items into an out array, matches each keyword against
 * the parameter names, and then checks the required parameters. The Ref overload runs that binder
 * into a stack array of kMaxParameters slots and then takes a reference to each value. The
 * remaining functions only check keyword types or raise the count errors of the no-arguments and
 * one-object forms.
 */
#include "argument_binding.h"

#include <cstring>

namespace csdk {

// Every argument-error text of the module, each raised here alone. The
// no-arguments form uses the first two, the one-object form the first and
// third, the named-parameters form the rest.
const char* const kTakesNoKeywords = "%.200s() takes no keyword arguments";
const char* const kTakesNoArguments = "%.200s() takes no arguments (%zd given)";
const char* const kTakesExactlyOne = "%.200s() takes exactly one argument (%zd given)";
// The %.8s slot takes "exactly", "at least" or "at most", and %.1s takes the plural "s" or
// nothing, as raise_count chooses.
const char* const kTakesPositional = "%.200s() takes %.8s %zd positional argument%.1s (%zd given)";
const char* const kUnexpectedKeyword = "%.200s() got an unexpected keyword argument '%.200s'";
const char* const kMultipleValues = "%s() got multiple values for keyword argument '%s'";
const char* const kKeywordsMustBeStrings = "%.200s() keywords must be strings";

namespace {

// The Ref overload raises this as SystemError when nparams exceeds kMaxParameters, a fault in a
// static Signature rather than in the caller's arguments.
const char* const kTooManyParameters = "a signature names more parameters than the binder holds";

bool is_string_key(PyObject* key) {
  return PyString_Check(key) || PyUnicode_Check(key);
}

// Equality of a str or unicode keyword with an ASCII parameter name, without
// running any Python code.
bool key_equals(PyObject* key, const char* name) {
  const size_t len = std::strlen(name);
  if (PyString_Check(key)) {
    return static_cast<size_t>(PyString_GET_SIZE(key)) == len &&
           std::memcmp(PyString_AS_STRING(key), name, len) == 0;
  }
  // Unicode lengths count code units; since a name is ASCII, a key of any other length cannot
  // match.
  if (static_cast<size_t>(PyUnicode_GET_SIZE(key)) != len) return false;
  const Py_UNICODE* u = PyUnicode_AS_UNICODE(key);
  for (size_t i = 0; i < len; ++i) {
    // Each name byte is widened through unsigned char, so it compares as a code point from 0 to
    // 255 and never as a negative value.
    if (u[i] != static_cast<Py_UNICODE>(static_cast<unsigned char>(name[i]))) return false;
  }
  return true;
}

// Raises `format` filled with the function name and the keyword written as
// bytes (UTF-8 for unicode keywords).
int raise_with_key(const char* format, const char* fname, PyObject* key) {
  Ref bytes;
  if (PyUnicode_Check(key)) {
    bytes = Ref::steal(PyUnicode_AsUTF8String(key));
    if (!bytes) return -1;
  } else {
    bytes = Ref::borrow(key);
  }
  PyErr_Format(PyExc_TypeError, format, fname, PyString_AS_STRING(bytes.get()));
  return -1;
}

int raise_count(const Signature& sig, bool too_many, Py_ssize_t given) {
  const bool exact = sig.nrequired == sig.nparams;
  const Py_ssize_t expected = too_many ? sig.nparams : sig.nrequired;
  // With nparams 3 and nrequired 1, four given reads "takes at most 3 positional arguments (4
  // given)". None given reads "takes at least 1 positional argument (0 given)", with the "s"
  // dropped because expected is 1.
  const char* more_or_less = exact ? "exactly" : (too_many ? "at most" : "at least");
  PyErr_Format(PyExc_TypeError, kTakesPositional, sig.name, more_or_less, expected,
               expected == 1 ? "" : "s", given);
  return -1;
}

}  // namespace

int bind_arguments(const Signature& sig, PyObject* args, PyObject* kw, PyObject** out) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (nargs > sig.nparams) return raise_count(sig, true, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GET_ITEM(args, i);
  for (Py_ssize_t i = nargs; i < sig.nparams; ++i) out[i] = nullptr;
  // An empty dict counts as no keywords, so f(*a, **{}) also takes this fast path.
  if (kw == nullptr || PyDict_Size(kw) == 0) {
    if (nargs < sig.nrequired) return raise_count(sig, false, nargs);
    return 0;
  }
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(kw, &pos, &key, &value)) {
    if (!is_string_key(key)) {
      PyErr_Format(PyExc_TypeError, kKeywordsMustBeStrings, sig.name);
      return -1;
    }
    Py_ssize_t index = 0;
    while (index < sig.nparams && !key_equals(key, sig.params[index])) ++index;
    if (index == sig.nparams) return raise_with_key(kUnexpectedKeyword, sig.name, key);
    // This is a keyword naming a parameter already filled by position, e.g. f(1, a=2) when a is
    // the first parameter.
    if (index < nargs) return raise_with_key(kMultipleValues, sig.name, key);
    out[index] = value;
  }
  // For params (a, b, c), all required, f(1, c=3) leaves out[1] NULL, so the error reads "takes
  // exactly 3 positional arguments (1 given)".
  for (Py_ssize_t i = nargs; i < sig.nrequired; ++i) {
    // With keywords, the count given is that of the parameters before the
    // first one still missing.
    if (!out[i]) return raise_count(sig, false, i);
  }
  return 0;
}

int bind_arguments(const Signature& sig, PyObject* args, PyObject* kw, Ref* out) {
  PyObject* values[kMaxParameters];
  // This check comes first because the raw binder writes out[0..nparams) into the stack array
  // above.
  if (sig.nparams > kMaxParameters) {
    PyErr_SetString(PyExc_SystemError, kTooManyParameters);
    return -1;
  }
  if (bind_arguments(sig, args, kw, values) < 0) return -1;
  for (Py_ssize_t i = 0; i < sig.nparams; ++i) out[i] = Ref::borrow(values[i]);
  return 0;
}

// Only the key types are checked; the values, and a NULL kw, always pass.
int check_keywords_are_strings(const char* fname, PyObject* kw) {
  if (!kw) return 0;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(kw, &pos, &key, &value)) {
    if (!is_string_key(key)) {
      PyErr_Format(PyExc_TypeError, kKeywordsMustBeStrings, fname);
      return -1;
    }
  }
  return 0;
}

int raise_no_keywords(const char* fname) {
  PyErr_Format(PyExc_TypeError, kTakesNoKeywords, fname);
  return -1;
}

int raise_takes_no_arguments(const char* fname, Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, kTakesNoArguments, fname, given);
  return -1;
}

int raise_takes_exactly_one(const char* fname, Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, kTakesExactlyOne, fname, given);
  return -1;
}

}  // namespace csdk
