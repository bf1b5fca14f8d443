// The three market-data record classes: QuoteItemLikeDict2, TickLikeDict2 and
// BarLikeDict2. Each is an ordinary class (base object, metaclass type) with
// one slot `data`, the wrapped mapping; reads and writes by attribute or by
// item go to that mapping, and the class's fields are properties over it.
#ifndef CSDK_RECORDS_H
#define CSDK_RECORDS_H

#include "ref.h"

namespace csdk {

enum class RecordKind { Quote, Tick, Bar };

// Makes the class of `kind` by calling `type` with its name, (object,) and its
// namespace: __module__, __qualname__, __slots__, the seven methods, then the
// field properties. Needs the cached builtins (g_state.object, .property).
// Empty with an error set on failure.
Ref make_record_class(RecordKind kind);

// The class name of `kind`, as bound in the module namespace.
const char* record_class_name(RecordKind kind);

}  // namespace csdk

#endif  // CSDK_RECORDS_H
