// The sim_ control surface. Like the vendor-style exports, none lets a C++
// exception escape: a failure reads as the function's own failure value.
#include "devadedav_sim.h"
#include "simulator.h"

namespace {

using devadedav::Simulator;

// Calls f on the one Simulator and turns any exception, one from Simulator::Get() included, into
// failure. R is deduced from failure, so each lambda's result must convert to it.
template <typename R, typename F>
R Guarded(R failure, F f) noexcept {
  try {
    return f(Simulator::Get());
  } catch (...) {
    return failure;
  }
}

}  // namespace

extern "C" {

void sim_reset(void) {
  // Reset returns nothing, so the lambda returns a dummy 0 to give Guarded a value type; sim_reset
  // drops it.
  Guarded(0, [](Simulator& s) {
    s.Reset();
    return 0;
  });
}

int sim_set_status(const char* func, int status) {
  return Guarded(-1, [=](Simulator& s) { return s.SetStatus(func, status); });
}

int sim_set_answer(const char* func, const void* data, int len) {
  return Guarded(-1, [=](Simulator& s) { return s.SetAnswer(func, data, len); });
}

int sim_set_error_text(int status, const char* text) {
  return Guarded(-1, [=](Simulator& s) { return s.SetErrorText(status, text); });
}

int sim_calls(const char* func) {
  return Guarded(-1, [=](Simulator& s) { return s.Calls(func); });
}

const char* sim_arg_str(const char* func, int index) {
  // R is named here because a bare nullptr would deduce std::nullptr_t, which a const char* result
  // cannot convert to.
  return Guarded<const char*>(nullptr, [=](Simulator& s) { return s.ArgStr(func, index); });
}

long long sim_arg_int(const char* func, int index) {
  // 0LL makes R long long, matching ArgInt's result instead of int.
  return Guarded(0LL, [=](Simulator& s) { return s.ArgInt(func, index); });
}

// Emit calls the callback at once, while Queue only stores the event for a later poll or run.
int sim_emit(const char* msg_type, const void* data, int len) {
  return Guarded(-1, [=](Simulator& s) { return s.Emit(msg_type, data, len); });
}

int sim_queue(const char* msg_type, const void* data, int len) {
  return Guarded(-1, [=](Simulator& s) { return s.Queue(msg_type, data, len); });
}

int sim_emit_threads(int threads, int events_per_thread, const char* msg_type, const void* data,
                     int len) {
  return Guarded(-1, [=](Simulator& s) {
    return s.EmitThreads(threads, events_per_thread, msg_type, data, len);
  });
}

int sim_wait_idle(int timeout_ms) {
  return Guarded(-1, [=](Simulator& s) { return s.WaitIdle(timeout_ms); });
}

int sim_emit_numbered(int threads, int events_per_thread) {
  return Guarded(-1, [=](Simulator& s) { return s.EmitNumbered(threads, events_per_thread); });
}

int sim_set_option(const char* name, int value) {
  return Guarded(-1, [=](Simulator& s) { return s.SetOption(name, value); });
}

}  // extern "C"
