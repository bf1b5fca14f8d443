// The library's vendor-style functions as the simulator records them.
#ifndef DEVADEDAV_FUNCTIONS_H
#define DEVADEDAV_FUNCTIONS_H

#include <cstddef>

namespace devadedav {

enum class Fn : int {
  kInit,
  kPoll,
  kStrerror,
  kSetEventCallback,
  kSetToken,
  kSetServAddr,
  kGetServAddr,
  kRun,
  kStart,
  kStop,
  kSetVersion,
  kSetTimer,
  kGetCVersion,
  kSubscribe,
  kUnsubscribe,
  kCurrentPb,
};
constexpr int kFnCount = static_cast<int>(Fn::kCurrentPb) + 1;
constexpr int kMaxArgs = 4;

// What the recorder keeps of an argument. kOther is a pointer that is not a
// string (the callback, out-parameters): counted, never kept.
enum class ArgKind : unsigned char { kNone, kString, kInt, kOther };

struct FnInfo {
  const char* name;
  bool returns_status;  // may be scripted with sim_set_status
  ArgKind args[kMaxArgs];
};

const FnInfo& Info(Fn fn);

// Looks a zqi_ name up; false for NULL or a name the library does not export.
bool FindFn(const char* name, Fn* fn);

inline int Index(Fn fn) {
  return static_cast<int>(fn);
}

}  // namespace devadedav

#endif  // DEVADEDAV_FUNCTIONS_H
