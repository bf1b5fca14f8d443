/* The benchmark floor: the least a C extension can do for each job the
 * module does, calling the same native functions and doing no argument
 * checking beyond what keeps it from crashing. Ratios against it show what
 * the module's required layers (decorators, status checks, late binding,
 * argument binding) cost. */
#include <Python.h>
#include <daveve_csdk.h>
#include <string.h>
#include <structmember.h>
#include <time.h>

#if defined(__has_include)
#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define FLOOR_HAVE_CALLGRIND 1
#endif
#endif

static PyObject* success_value; /* daveve.constant.CSDK_OPERATE_SUCCESS, once */
static PyObject* callback;      /* the callable events go to */
static PyObject* get_name;      /* "get" */

static PyObject* floor_zqi_init(PyObject* self, PyObject* unused) {
  (void)self;
  (void)unused;
  return PyInt_FromLong(zqi_init());
}

static PyObject* floor_zqi_poll(PyObject* self, PyObject* unused) {
  (void)self;
  (void)unused;
  return PyInt_FromLong(zqi_poll());
}

/* Events queued for the caller's thread are delivered with the interpreter
 * lock given up around the call, so the bridge takes it back per event. */
static PyObject* floor_zqi_run(PyObject* self, PyObject* unused) {
  PyThreadState* state;
  int rc;
  (void)self;
  (void)unused;
  state = PyEval_SaveThread();
  rc = zqi_run();
  PyEval_RestoreThread(state);
  return PyInt_FromLong(rc);
}

static PyObject* floor_strerror(PyObject* self, PyObject* arg) {
  long status = PyInt_AsLong(arg);
  const char* text;
  (void)self;
  if (status == -1 && PyErr_Occurred()) return NULL;
  text = zqi_strerror((int)status);
  return PyString_FromString(text ? text : "");
}

static PyObject* floor_set_token(PyObject* self, PyObject* arg) {
  const char* token = PyString_AsString(arg);
  (void)self;
  if (!token) return NULL;
  return PyInt_FromLong(zqi_set_token(token));
}

static PyObject* floor_subscribe(PyObject* self, PyObject* args) {
  const char *symbols, *frequency;
  int previous;
  (void)self;
  if (PyTuple_GET_SIZE(args) != 3) {
    PyErr_SetString(PyExc_TypeError, "subscribe takes 3 arguments");
    return NULL;
  }
  symbols = PyString_AsString(PyTuple_GET_ITEM(args, 0));
  if (!symbols) return NULL;
  frequency = PyString_AsString(PyTuple_GET_ITEM(args, 1));
  if (!frequency) return NULL;
  previous = PyObject_IsTrue(PyTuple_GET_ITEM(args, 2));
  if (previous < 0) return NULL;
  return PyInt_FromLong(zqi_subscribe(symbols, frequency, previous != 0));
}

static PyObject* floor_current(PyObject* self, PyObject* args) {
  const char *symbols, *fields;
  void* res = NULL;
  int res_len = 0;
  int rc;
  PyObject *status, *answer, *result;
  (void)self;
  if (PyTuple_GET_SIZE(args) != 2) {
    PyErr_SetString(PyExc_TypeError, "current takes 2 arguments");
    return NULL;
  }
  symbols = PyString_AsString(PyTuple_GET_ITEM(args, 0));
  if (!symbols) return NULL;
  fields = PyString_AsString(PyTuple_GET_ITEM(args, 1));
  if (!fields) return NULL;
  rc = zqi_current_pb(symbols, fields, &res, &res_len);
  status = PyInt_FromLong(rc);
  if (!status) return NULL;
  if (rc != 0) {
    result = PyTuple_Pack(2, status, Py_None);
    Py_DECREF(status);
    return result;
  }
  answer = PyString_FromStringAndSize(res, res_len > 0 && res ? res_len : 0);
  if (!answer) {
    Py_DECREF(status);
    return NULL;
  }
  result = PyTuple_Pack(2, status, answer);
  Py_DECREF(status);
  Py_DECREF(answer);
  return result;
}

/* status != CSDK_OPERATE_SUCCESS, nothing logged: the success path. */
static PyObject* floor_status_fail(PyObject* self, PyObject* status) {
  (void)self;
  return PyObject_RichCompare(status, success_value, Py_NE);
}

/* The event bridge at its least: lock, two strings, one call, unlock. */
static void floor_callback(const char* msg_type, void* data, int data_len) {
  PyGILState_STATE state = PyGILState_Ensure();
  PyObject* type = PyString_FromString(msg_type);
  PyObject* payload = PyString_FromStringAndSize((const char*)data, data_len);
  PyObject* result = NULL;
  if (type && payload) {
    result = PyObject_CallFunctionObjArgs(callback, type, payload, NULL);
  }
  if (!result) PyErr_Print();
  Py_XDECREF(result);
  Py_XDECREF(type);
  Py_XDECREF(payload);
  PyGILState_Release(state);
}

static PyObject* floor_set_callback(PyObject* self, PyObject* fn) {
  PyObject* old = callback;
  (void)self;
  Py_INCREF(fn);
  callback = fn;
  Py_XDECREF(old);
  PyEval_InitThreads();
  zqi_set_event_callback_pb(floor_callback);
  Py_RETURN_NONE;
}

/* memcpy_ns(size, reps): CPU nanoseconds for `reps` copies of `size` bytes
 * between two buffers touched beforehand. */
static PyObject* floor_memcpy_ns(PyObject* self, PyObject* args) {
  Py_ssize_t size, reps, i;
  char *src, *dst;
  struct timespec t0, t1;
  double ns;
  (void)self;
  if (!PyArg_ParseTuple(args, "nn", &size, &reps)) return NULL;
  src = (char*)PyMem_Malloc(size);
  dst = (char*)PyMem_Malloc(size);
  if (!src || !dst) {
    PyMem_Free(src);
    PyMem_Free(dst);
    return PyErr_NoMemory();
  }
  memset(src, 'x', size);
  memset(dst, 0, size);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
  for (i = 0; i < reps; ++i) {
    memcpy(dst, src, size);
    __asm__ __volatile__("" : : "r"(dst) : "memory");
  }
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
  PyMem_Free(src);
  PyMem_Free(dst);
  ns = (t1.tv_sec - t0.tv_sec) * 1e9 + (t1.tv_nsec - t0.tv_nsec);
  return PyFloat_FromDouble(ns);
}

#ifdef FLOOR_HAVE_CALLGRIND
/* counted(fn): fn(), with callgrind's counts of every thread zeroed just
 * before it and dumped just after it, so that the dump holds what the call
 * cost and nothing of the work around it (start-up, queueing events through
 * ctypes). Outside valgrind it is a plain call. */
static PyObject* floor_counted(PyObject* self, PyObject* fn) {
  PyObject* result;
  (void)self;
  CALLGRIND_ZERO_STATS;
  result = PyObject_CallObject(fn, NULL);
  CALLGRIND_DUMP_STATS;
  return result;
}
#endif

/* A record at its least: a `data` slot, and C properties and item access
 * reading through data.get(name) and writing with data[name] = value. */
typedef struct {
  PyObject_HEAD
  PyObject* data;
} Record;

static PyObject* record_get_field(PyObject* op, void* closure) {
  PyObject* data = ((Record*)op)->data;
  if (!data) {
    PyErr_SetString(PyExc_AttributeError, "data");
    return NULL;
  }
  return PyObject_CallMethodObjArgs(data, get_name, (PyObject*)closure, NULL);
}

static int record_set_field(PyObject* op, PyObject* value, void* closure) {
  PyObject* data = ((Record*)op)->data;
  if (!data || !value) {
    PyErr_SetString(PyExc_AttributeError, "data");
    return -1;
  }
  return PyObject_SetItem(data, (PyObject*)closure, value);
}

static PyObject* record_get_item(PyObject* op, PyObject* key) {
  PyObject* data = ((Record*)op)->data;
  if (!data) {
    PyErr_SetString(PyExc_AttributeError, "data");
    return NULL;
  }
  return PyObject_CallMethodObjArgs(data, get_name, key, NULL);
}

static int record_set_item(PyObject* op, PyObject* key, PyObject* value) {
  PyObject* data = ((Record*)op)->data;
  if (!data || !value) {
    PyErr_SetString(PyExc_AttributeError, "data");
    return -1;
  }
  return PyObject_SetItem(data, key, value);
}

static PyMappingMethods record_mapping = {NULL, record_get_item, record_set_item};

static int record_init(PyObject* op, PyObject* args, PyObject* kw) {
  PyObject* data;
  PyObject* old = ((Record*)op)->data;
  (void)kw;
  if (!PyArg_UnpackTuple(args, "Record", 1, 1, &data)) return -1;
  Py_INCREF(data);
  ((Record*)op)->data = data;
  Py_XDECREF(old);
  return 0;
}

static void record_dealloc(PyObject* op) {
  Py_XDECREF(((Record*)op)->data);
  Py_TYPE(op)->tp_free(op);
}

static PyGetSetDef record_getset[] = {
    {"price", record_get_field, record_set_field, NULL, NULL},
    {NULL, NULL, NULL, NULL, NULL},
};

static PyMemberDef record_members[] = {
    {"data", T_OBJECT_EX, offsetof(Record, data), 0, NULL},
    {NULL, 0, 0, 0, NULL},
};

static PyTypeObject RecordType = {
    PyVarObject_HEAD_INIT(NULL, 0) "floormod.Record", /* tp_name */
    sizeof(Record),                                   /* tp_basicsize */
};

static PyMethodDef floor_methods[] = {
    {"zqi_init", floor_zqi_init, METH_NOARGS, NULL},
    {"zqi_poll", floor_zqi_poll, METH_NOARGS, NULL},
    {"zqi_run", floor_zqi_run, METH_NOARGS, NULL},
    {"strerror", floor_strerror, METH_O, NULL},
    {"set_token", floor_set_token, METH_O, NULL},
    {"subscribe", floor_subscribe, METH_VARARGS, NULL},
    {"current", floor_current, METH_VARARGS, NULL},
    {"status_fail", floor_status_fail, METH_O, NULL},
    {"set_callback", floor_set_callback, METH_O, NULL},
    {"memcpy_ns", floor_memcpy_ns, METH_VARARGS, NULL},
#ifdef FLOOR_HAVE_CALLGRIND
    {"counted", floor_counted, METH_O, NULL},
#endif
    {NULL, NULL, 0, NULL},
};

PyMODINIT_FUNC initfloormod(void) {
  PyObject *module, *constant, *price;
  module = Py_InitModule("floormod", floor_methods);
  if (!module) return;
  get_name = PyString_InternFromString("get");
  price = PyString_InternFromString("price");
  if (!get_name || !price) return;
  record_getset[0].closure = price;
  RecordType.tp_flags = Py_TPFLAGS_DEFAULT;
  RecordType.tp_dealloc = record_dealloc;
  RecordType.tp_init = record_init;
  RecordType.tp_new = PyType_GenericNew;
  RecordType.tp_getset = record_getset;
  RecordType.tp_as_mapping = &record_mapping;
  RecordType.tp_members = record_members;
  if (PyType_Ready(&RecordType) < 0) return;
  Py_INCREF(&RecordType);
  PyModule_AddObject(module, "Record", (PyObject*)&RecordType);
  constant = PyImport_ImportModule("daveve.constant");
  if (!constant) return;
  success_value = PyObject_GetAttrString(constant, "CSDK_OPERATE_SUCCESS");
  Py_DECREF(constant);
}
