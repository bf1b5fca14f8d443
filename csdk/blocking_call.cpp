#include "blocking_call.h"

#include <daveve_csdk.h>

namespace csdk {

namespace blocking_state {
CSDK_FAST_THREAD_LOCAL BlockingCall* innermost = nullptr;
}  // namespace blocking_state

using blocking_state::innermost;

BlockingCall::BlockingCall(OnInterrupt on_interrupt) noexcept
    : on_interrupt_(on_interrupt), enclosing_(innermost) {
  innermost = this;
}

BlockingCall::~BlockingCall() {
  innermost = enclosing_;
}

void BlockingCall::hold_interrupt() {
  assert(PyErr_ExceptionMatches(PyExc_KeyboardInterrupt));
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  Ref parts[] = {Ref::steal(type), Ref::steal(value), Ref::steal(tb)};
  if (holding_) return;
  holding_ = true;
  type_ = std::move(parts[0]);
  value_ = std::move(parts[1]);
  traceback_ = std::move(parts[2]);
  // Returns at once; the run ends after the current event.
  if (on_interrupt_ == OnInterrupt::kStop) zqi_stop();
}

int BlockingCall::raise_held() {
  if (!holding_) return 0;
  holding_ = false;
  PyErr_Restore(type_.release(), value_.release(), traceback_.release());
  return -1;
}

}  // namespace csdk
