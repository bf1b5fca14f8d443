// The three market-data record classes.
#ifndef CSDK_RECORDS_H
#define CSDK_RECORDS_H

#include "ref.h"

namespace csdk {

enum class RecordKind { Quote, Tick, Bar };

// Makes the class of `kind` (QuoteItemLikeDict2, TickLikeDict2, BarLikeDict2)
// by calling `type` with its name, (object,) and its namespace. Needs the
// cached builtins. Empty with an error set on failure.
Ref make_record_class(RecordKind kind);

// Readies the types the records need; -1 with an error set on failure.
int init_record_types();

}  // namespace csdk

#endif  // CSDK_RECORDS_H
