// Failure statuses of the library and their texts.
#ifndef DEVADEDAV_STATUS_H
#define DEVADEDAV_STATUS_H

#include <string>

namespace devadedav {

enum Status : int {
  kSuccess = 0,
  kInvalidArgument = 1001,  // a NULL pointer where a value is needed
  kInvalidToken = 1002,
  kInvalidSymbol = 1003,
  kInvalidFrequency = 1004,
  kNoServiceAddress = 1005,
  kAlreadyStarted = 1006,
  kOutOfMemory = 1007,
  kInternalError = 1008,
};

// The library's own text for status, or nullptr when it has none.
const char* KnownStatusText(int status);

// Writes the text for a status the library does not define into out,
// reusing its storage.
void UnknownStatusText(int status, std::string& out);

}  // namespace devadedav

#endif  // DEVADEDAV_STATUS_H
