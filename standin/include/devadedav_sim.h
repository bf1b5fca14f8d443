/**
 * @file devadedav_sim.h
 * @brief Control surface of the simulating devadedav.so, for tests.
 *
 * Every function is safe to call from any thread and never calls into the
 * host except through the registered event callback. Function names are the
 * zqi_ names as written in daveve_csdk.h ("zqi_current_pb"). Texts returned
 * here stay owned by the library and are valid at least until the next call
 * of the same function.
 */
#ifndef DEVADEDAV_SIM_H
#define DEVADEDAV_SIM_H

#if defined(__GNUC__)
#define DEVADEDAV_SIM_API __attribute__((visibility("default")))
#else
#define DEVADEDAV_SIM_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** Forgets scripts, recorded calls, queued events, subscriptions, settings,
 *  options and the simulated clock, and asks any feed to end without waiting
 *  for it; the registered callback stays registered. */
DEVADEDAV_SIM_API void sim_reset(void);

/** Makes zqi_ function @p func record its call and return @p status without
 *  doing its simulated work (zqi_set_event_callback_pb still registers);
 *  0, or -1 for an unknown name or a function that does not return a status. */
DEVADEDAV_SIM_API int sim_set_status(const char* func, int status);

/** Scripts the answer of zqi_current_pb (@p len bytes, NULs included; NULL
 *  @p data hands out a null pointer), zqi_get_serv_addr or zqi_get_c_version
 *  (NUL-terminated @p data or NULL, @p len ignored), copied once now;
 *  0, or -1 for any other name. */
DEVADEDAV_SIM_API int sim_set_answer(const char* func, const void* data, int len);

/** Makes zqi_strerror(@p status) return a copy of @p text, or NULL when
 *  @p text is NULL; returns 0. */
DEVADEDAV_SIM_API int sim_set_error_text(int status, const char* text);

/** Calls of zqi_ function @p func since the last reset; -1 for an unknown name. */
DEVADEDAV_SIM_API int sim_calls(const char* func);

/** Copy of string argument @p index (0-based over all arguments) of the last
 *  call of @p func; NULL if it was NULL, is not a string, or no call was made. */
DEVADEDAV_SIM_API const char* sim_arg_str(const char* func, int index);

/** Integer or bool (0/1) argument @p index of the last call of @p func; 0 if
 *  it is not an integer or no call was made. */
DEVADEDAV_SIM_API long long sim_arg_int(const char* func, int index);

/** Calls the registered callback once, on this thread, with exactly these
 *  arguments; 0, or -1 when no callback is registered. */
DEVADEDAV_SIM_API int sim_emit(const char* msg_type, const void* data, int len);

/** Queues a copy of an event for the next zqi_poll or zqi_run; returns the
 *  queue's length. */
DEVADEDAV_SIM_API int sim_queue(const char* msg_type, const void* data, int len);

/** Delivers @p events_per_thread copies of the event from each of @p threads
 *  new threads at once, waits for them and returns the total delivered; -1
 *  (nothing started) when no callback is registered. */
DEVADEDAV_SIM_API int sim_emit_threads(int threads, int events_per_thread, const char* msg_type,
                                       const void* data, int len);

/** Waits at most @p timeout_ms until no feed (thread or zqi_run loop) is
 *  running or delivering; 0, or -1 on time-out (always so from inside a
 *  feed's own callback). */
DEVADEDAV_SIM_API int sim_wait_idle(int timeout_ms);

/** As sim_emit_threads with message type "seq" and payload "<thread>:<n>",
 *  both counted from 0. */
DEVADEDAV_SIM_API int sim_emit_numbered(int threads, int events_per_thread);

/** Switches the library to a behaviour a vendor library may have (non-zero
 *  @p value: on; 0: off; all off after sim_reset); 0, or -1 for an unknown or
 *  NULL @p name.
 *  - "stop_waits": zqi_stop, on a thread not inside a feed's callback,
 *    returns only once no feed callback (feed thread or zqi_run loop) begun
 *    before it is still running, and none begins after it; inside a feed's
 *    callback it returns at once. It waits with no time limit: a callback
 *    that needs a lock the caller holds never returns.
 *  - "silent": the feeds (feed thread and zqi_run) deliver no tick or bar,
 *    as while the market is closed, and the simulated clock stands still
 *    until the option ends; zqi_run still runs until stopped (or the last
 *    subscription goes) and delivers queued events, as zqi_poll does. */
DEVADEDAV_SIM_API int sim_set_option(const char* name, int value);

#ifdef __cplusplus
}
#endif

#endif /* DEVADEDAV_SIM_H */
