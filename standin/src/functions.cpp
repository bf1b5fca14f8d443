/*
 * Maps each Fn enumerator to its exported zqi_ name, to whether sim_set_status may script its
 * result, and to what the recorder keeps of each argument. Info reads a row by enum index, and
 * FindFn searches the rows by name.
 */
#include "functions.h"

#include <cstring>

namespace devadedav {
namespace {

constexpr ArgKind S = ArgKind::kString;
constexpr ArgKind I = ArgKind::kInt;
constexpr ArgKind P = ArgKind::kOther;
constexpr ArgKind N = ArgKind::kNone;

// In Fn order.
constexpr FnInfo kInfo[kFnCount] = {
    {"zqi_init", true, {N, N, N, N}},           {"zqi_poll", true, {N, N, N, N}},
    {"zqi_strerror", false, {I, N, N, N}},      {"zqi_set_event_callback_pb", true, {P, N, N, N}},
    {"zqi_set_token", true, {S, N, N, N}},      {"zqi_set_serv_addr", true, {S, N, N, N}},
    {"zqi_get_serv_addr", true, {S, P, N, N}},  {"zqi_run", true, {N, N, N, N}},
    {"zqi_start", true, {N, N, N, N}},          {"zqi_stop", true, {N, N, N, N}},
    {"zqi_set_version", true, {S, S, I, I}},    {"zqi_set_timer", true, {I, N, N, N}},
    {"zqi_get_c_version", false, {N, N, N, N}}, {"zqi_subscribe", true, {S, S, I, N}},
    {"zqi_unsubscribe", true, {S, S, N, N}},    {"zqi_current_pb", true, {S, S, P, P}},
};

}  // namespace

const FnInfo& Info(Fn fn) {
  return kInfo[Index(fn)];
}

// A linear, case-sensitive search. The row position is cast back to Fn, so the table must stay in
// enum order, and *fn is left alone on a miss.
bool FindFn(const char* name, Fn* fn) {
  if (name == nullptr) return false;
  for (int i = 0; i < kFnCount; ++i) {
    if (std::strcmp(kInfo[i].name, name) == 0) {
      *fn = static_cast<Fn>(i);
      return true;
    }
  }
  return false;
}

}  // namespace devadedav
