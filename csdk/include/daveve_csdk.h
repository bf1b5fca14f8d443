/**
 * @file daveve_csdk.h
 * @brief C API of the native market-data client library (devadedav.so).
 *
 * Every function returning int returns a status: 0 is success, anything else
 * a failure whose text zqi_strerror() gives. Buffers the library hands out
 * (texts, answers, event payloads) stay owned by the library and are valid at
 * least until the next call of the same function; callers copy them.
 */
#ifndef DAVEVE_CSDK_H
#define DAVEVE_CSDK_H

#ifdef __cplusplus
extern "C" {
#else
#include <stdbool.h>
#endif

/**
 * Event callback: @p msg_type is NUL-terminated, @p data points to
 * @p data_len payload bytes. May be called on any thread.
 */
typedef void (*zqi_event_callback_pb_t)(const char* msg_type, void* data, int data_len);

/** Initialises the client. */
int zqi_init(void);
/** Delivers every queued event on the calling thread; returns how many. */
int zqi_poll(void);
/** The UTF-8 text of @p status (a generic text for unknown statuses). */
const char* zqi_strerror(int status);
/** Registers the one event callback, replacing any earlier one. */
int zqi_set_event_callback_pb(zqi_event_callback_pb_t callback);
/** Stores the access token; an empty token is a failure. */
int zqi_set_token(const char* token);
/** Stores the service address. */
int zqi_set_serv_addr(const char* addr);
/** On success points @p addr at the address of service @p serv_id. */
int zqi_get_serv_addr(const char* serv_id, char** addr);
/** Runs the feed on the calling thread until zqi_stop(). */
int zqi_run(void);
/** Starts the feed on a thread of its own; a failure if already started. */
int zqi_start(void);
/** Asks the feed to end and returns at once. */
int zqi_stop(void);
/** Stores the SDK version and language; the last two arguments are reserved. */
int zqi_set_version(const char* sdk_version, const char* sdk_lang, int reserved1, int reserved2);
/** Sets the feed interval in milliseconds. */
int zqi_set_timer(int interval_ms);
/** The library's version text. */
const char* zqi_get_c_version(void);
/** Subscribes comma-separated @p symbols at @p frequency ("tick", "60s", ...). */
int zqi_subscribe(const char* symbols, const char* frequency, bool unsubscribe_previous);
/** Removes subscriptions; "*" as @p symbols removes all of @p frequency. */
int zqi_unsubscribe(const char* symbols, const char* frequency);
/** On success points @p res at a JSON snapshot of @p res_len bytes. */
int zqi_current_pb(const char* symbols, const char* fields, void** res, int* res_len);

#ifdef __cplusplus
}
#endif

#endif /* DAVEVE_CSDK_H */
