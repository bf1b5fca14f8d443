#include "records.h"

#include "module_state.h"

namespace csdk {

int init_record_types() { return 0; }

Ref make_record_class(RecordKind kind) {
  static const char* const names[] = {"QuoteItemLikeDict2", "TickLikeDict2", "BarLikeDict2"};
  PyObject* name = PyString_FromString(names[static_cast<int>(kind)]);
  if (!name) return Ref();
  Ref name_ref = Ref::steal(name);
  Ref ns = Ref::steal(PyDict_New());
  Ref bases = Ref::steal(PyTuple_Pack(1, g_state.object));
  if (!ns || !bases) return Ref();
  if (PyDict_SetItemString(ns.get(), "__module__", g_names.c_sdk) < 0) return Ref();
  return Ref::steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PyType_Type),
                                                 name, bases.get(), ns.get(), nullptr));
}

}  // namespace csdk
