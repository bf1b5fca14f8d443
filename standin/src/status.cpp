/*
 * Maps each defined status to a fixed text kept in a string literal and gives nullptr for any
 * other status. For a status without a text, it writes one naming the number into the caller's
 * string, reusing that string's storage.
 */
#include "status.h"

#include <cstdio>

namespace devadedav {

const char* KnownStatusText(int status) {
  // String literals: they outlive every thread, process exit included.
  switch (status) {
    case kSuccess:
      return "success";
    case kInvalidArgument:
      return "参数无效：缺少必需的参数";
    case kInvalidToken:
      return "invalid token: 令牌不能为空";
    case kInvalidSymbol:
      return "代码格式错误，应为 EXCHANGE.CODE";
    case kInvalidFrequency:
      return "unsupported frequency: use tick, <n>s or 1d";
    case kNoServiceAddress:
      return "服务地址未设置";
    case kAlreadyStarted:
      return "feed already started";
    case kOutOfMemory:
      return "out of memory";
    case kInternalError:
      return "internal error";
    default:
      return nullptr;
  }
}

void UnknownStatusText(int status, std::string& out) {
  char text[48];
  // The text is 23 fixed characters plus at most 11 for a 32-bit int, so n stays below the 48-byte
  // buffer and assign copies exactly what snprintf wrote.
  int n = std::snprintf(text, sizeof text, "unknown error (status %d)", status);
  out.assign(text, static_cast<size_t>(n));
}

}  // namespace devadedav
