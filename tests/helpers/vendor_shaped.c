/* A devadedav.so with the vendor's API and nothing more: every zqi_ function
 * of daveve_csdk.h, no control surface. Laid beside a copy of the module, it
 * shows how the module and devadedav_sim behave against the vendor's library.
 * It answers success and delivers nothing. */
#include "daveve_csdk.h"

#define VENDOR_API __attribute__((visibility("default")))

VENDOR_API int zqi_init(void) {
  return 0;
}
VENDOR_API int zqi_poll(void) {
  return 0;
}
VENDOR_API const char* zqi_strerror(int status) {
  return status ? "vendor error" : "success";
}
VENDOR_API int zqi_set_event_callback_pb(zqi_event_callback_pb_t callback) {
  (void)callback;
  return 0;
}
VENDOR_API int zqi_set_token(const char* token) {
  (void)token;
  return 0;
}
VENDOR_API int zqi_set_serv_addr(const char* addr) {
  (void)addr;
  return 0;
}
VENDOR_API int zqi_get_serv_addr(const char* serv_id, char** addr) {
  (void)serv_id;
  (void)addr;
  return 1;
}
VENDOR_API int zqi_run(void) {
  return 0;
}
VENDOR_API int zqi_start(void) {
  return 0;
}
VENDOR_API int zqi_stop(void) {
  return 0;
}
VENDOR_API int zqi_set_version(const char* sdk_version, const char* sdk_lang, int reserved1,
                               int reserved2) {
  (void)sdk_version;
  (void)sdk_lang;
  (void)reserved1;
  (void)reserved2;
  return 0;
}
VENDOR_API int zqi_set_timer(int interval_ms) {
  (void)interval_ms;
  return 0;
}
VENDOR_API const char* zqi_get_c_version(void) {
  return "vendor-shaped";
}
VENDOR_API int zqi_subscribe(const char* symbols, const char* frequency,
                             bool unsubscribe_previous) {
  (void)symbols;
  (void)frequency;
  (void)unsubscribe_previous;
  return 0;
}
VENDOR_API int zqi_unsubscribe(const char* symbols, const char* frequency) {
  (void)symbols;
  (void)frequency;
  return 0;
}
VENDOR_API int zqi_current_pb(const char* symbols, const char* fields, void** res, int* res_len) {
  (void)symbols;
  (void)fields;
  (void)res;
  (void)res_len;
  return 1;
}
