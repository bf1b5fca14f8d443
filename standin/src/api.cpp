// The vendor-style C API. Each export hands its work to the simulator and
// turns any C++ exception into a failure status: none may cross into C.
#include <new>

#include "daveve_csdk.h"
#include "simulator.h"
#include "status.h"

// The vendor header carries no visibility marks, and the library is built
// with hidden visibility: each export is marked here, where it is defined.
#define DEVADEDAV_EXPORT __attribute__((visibility("default")))

namespace {

using devadedav::Simulator;

// Runs every status-returning export. A std::bad_alloc becomes kOutOfMemory and any other
// exception kInternalError, and noexcept ensures that nothing propagates into the C caller.
template <typename F>
int Guarded(F f) noexcept {
  try {
    // Simulator::Get() is inside the try, so an exception while getting the simulator is turned
    // into a status as well.
    return f(Simulator::Get());
  } catch (const std::bad_alloc&) {
    return devadedav::kOutOfMemory;
  } catch (...) {
    return devadedav::kInternalError;
  }
}

// The counterpart for exports that return text: on an exception it returns the known text of
// kOutOfMemory or kInternalError rather than a null pointer.
template <typename F>
const char* GuardedText(F f) noexcept {
  try {
    return f(Simulator::Get());
  } catch (const std::bad_alloc&) {
    return devadedav::KnownStatusText(devadedav::kOutOfMemory);
  } catch (...) {
    return devadedav::KnownStatusText(devadedav::kInternalError);
  }
}

}  // namespace

extern "C" {

DEVADEDAV_EXPORT int zqi_init(void) {
  return Guarded([](Simulator& s) { return s.Init(); });
}

DEVADEDAV_EXPORT int zqi_poll(void) {
  return Guarded([](Simulator& s) { return s.Poll(); });
}

DEVADEDAV_EXPORT const char* zqi_strerror(int status) {
  // The lambda captures `status` by value, as every capturing lambda here does with its arguments.
  return GuardedText([=](Simulator& s) { return s.Strerror(status); });
}

DEVADEDAV_EXPORT int zqi_set_event_callback_pb(zqi_event_callback_pb_t callback) {
  return Guarded([=](Simulator& s) { return s.SetEventCallback(callback); });
}

DEVADEDAV_EXPORT int zqi_set_token(const char* token) {
  return Guarded([=](Simulator& s) { return s.SetToken(token); });
}

DEVADEDAV_EXPORT int zqi_set_serv_addr(const char* addr) {
  return Guarded([=](Simulator& s) { return s.SetServAddr(addr); });
}

DEVADEDAV_EXPORT int zqi_get_serv_addr(const char* serv_id, char** addr) {
  // `addr` is an output pointer that the simulator fills; the status is what the caller receives.
  return Guarded([=](Simulator& s) { return s.GetServAddr(serv_id, addr); });
}

DEVADEDAV_EXPORT int zqi_run(void) {
  return Guarded([](Simulator& s) { return s.Run(); });
}

DEVADEDAV_EXPORT int zqi_start(void) {
  return Guarded([](Simulator& s) { return s.Start(); });
}

DEVADEDAV_EXPORT int zqi_stop(void) {
  return Guarded([](Simulator& s) { return s.Stop(); });
}

DEVADEDAV_EXPORT int zqi_set_version(const char* sdk_version, const char* sdk_lang, int reserved1,
                                     int reserved2) {
  // Both reserved integers are passed to the simulator as given.
  return Guarded(
      [=](Simulator& s) { return s.SetVersion(sdk_version, sdk_lang, reserved1, reserved2); });
}

DEVADEDAV_EXPORT int zqi_set_timer(int interval_ms) {
  return Guarded([=](Simulator& s) { return s.SetTimer(interval_ms); });
}

DEVADEDAV_EXPORT const char* zqi_get_c_version(void) {
  return GuardedText([](Simulator& s) { return s.CVersion(); });
}

DEVADEDAV_EXPORT int zqi_subscribe(const char* symbols, const char* frequency,
                                   bool unsubscribe_previous) {
  // The C `bool` is handed on unchanged.
  return Guarded(
      [=](Simulator& s) { return s.Subscribe(symbols, frequency, unsubscribe_previous); });
}

DEVADEDAV_EXPORT int zqi_unsubscribe(const char* symbols, const char* frequency) {
  return Guarded([=](Simulator& s) { return s.Unsubscribe(symbols, frequency); });
}

DEVADEDAV_EXPORT int zqi_current_pb(const char* symbols, const char* fields, void** res,
                                    int* res_len) {
  // `res` and `res_len` are output pointers that the simulator sets; the wrapper only passes them
  // through and returns the status.
  return Guarded([=](Simulator& s) { return s.CurrentPb(symbols, fields, res, res_len); });
}

}  // extern "C"
