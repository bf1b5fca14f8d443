// The simulator: every piece of the library's state, in one object behind one
// mutex.
//
// Rules that keep it safe to call back into a host that has its own lock
// (an interpreter lock, say):
//  - mu_ is never held while the event callback runs; every delivery path
//    copies what it needs, unlocks, calls, and locks again.
//  - Nothing ever joins or waits for a feed thread, except sim_wait_idle,
//    which the host calls with its own lock released, and zqi_stop under the
//    "stop_waits" option, which waits (on a condition variable of mu_) for
//    the feed callbacks under way on other threads, as a vendor library that
//    joins its thread would. Feed threads are detached and the one Simulator
//    is never destroyed, so a thread still finishing an event at process exit
//    touches live memory.
//  - A buffer handed out stays alive until the next call of the function
//    that handed it out: each such function owns a slot here.
//  - fork() never copies a held mu_ into the child: handlers registered
//    with the one Simulator take mu_ before the fork (safe, since nobody
//    holds it while calling back or waiting on anything but its own
//    condition variables) and release it in the parent. The child, where
//    only the forking thread exists, re-creates mu_ and the condition
//    variables, whose other waiters are gone, and starts stopped: any feed
//    thread's loop is moot, and only the forking thread's own loops (a fork
//    from inside a callback) stay counted as busy, and only their callbacks
//    as under way, so neither sim_wait_idle nor a waiting zqi_stop ever
//    waits for a thread that is not there. Everything else, options
//    included, is kept: the child is a copy.
#ifndef DEVADEDAV_SIMULATOR_H
#define DEVADEDAV_SIMULATOR_H

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "daveve_csdk.h"
#include "feed.h"
#include "functions.h"

namespace devadedav {

class Simulator {
 public:
  // The one instance, created on first use and deliberately leaked.
  static Simulator& Get();

  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // The vendor-style functions, one for each zqi_ export.
  int Init();
  int Poll();
  const char* Strerror(int status);
  int SetEventCallback(zqi_event_callback_pb_t callback);
  int SetToken(const char* token);
  int SetServAddr(const char* addr);
  int GetServAddr(const char* serv_id, char** addr);
  int Run();
  int Start();
  int Stop();
  int SetVersion(const char* sdk_version, const char* sdk_lang, int reserved1, int reserved2);
  int SetTimer(int interval_ms);
  const char* CVersion();
  int Subscribe(const char* symbols, const char* frequency, bool unsubscribe_previous);
  int Unsubscribe(const char* symbols, const char* frequency);
  int CurrentPb(const char* symbols, const char* fields, void** res, int* res_len);

  // The control surface, one for each sim_ export.
  void Reset();
  int SetStatus(const char* func, int status);
  int SetAnswer(const char* func, const void* data, int len);
  int SetErrorText(int status, const char* text);
  int Calls(const char* func);
  const char* ArgStr(const char* func, int index);
  long long ArgInt(const char* func, int index);
  int Emit(const char* msg_type, const void* data, int len);
  int Queue(const char* msg_type, const void* data, int len);
  int EmitThreads(int threads, int events_per_thread, const char* msg_type, const void* data,
                  int len);
  int EmitNumbered(int threads, int events_per_thread);
  int WaitIdle(int timeout_ms);
  int SetOption(const char* name, int value);

 private:
  Simulator() = default;

  // fork() handlers, registered once with the one instance.
  static void BeforeFork();
  static void AfterForkInParent();
  static void AfterForkInChild();
  void ResetInChild();

  // The last call of a function. Strings are kept in buffers that are
  // reused, so recording allocates only when an argument outgrows them.
  struct Arg {
    bool null = true;
    std::string text;
    long long number = 0;
    void Set(const char* s) {
      null = s == nullptr;
      if (s != nullptr) text.assign(s);
    }
  };
  struct Record {
    int count = 0;
    Arg args[kMaxArgs];
  };

  // Bytes handed back as they were scripted. Immutable once built, so one
  // copy serves every later call.
  struct Answer {
    bool null = false;
    std::string bytes;
    int len = 0;
  };
  using AnswerPtr = std::shared_ptr<const Answer>;

  struct Script {
    bool has_status = false;
    int status = 0;
    AnswerPtr answer;
    AnswerPtr handed_out;  // the answer last handed out, alive until the next call
  };

  struct Event {
    bool type_null = false;
    std::string type;
    bool data_null = false;
    std::string data;
    int len = 0;
  };

  class FeedExit;
  class Delivery;

  // With mu_ held: counts a call of fn and returns its record.
  Record& Begin(Fn fn) {
    Record& r = records_[Index(fn)];
    ++r.count;
    return r;
  }
  // With mu_ held: whether fn is scripted to return a status, and which.
  bool Scripted(Fn fn, int* status) const {
    const Script& s = scripts_[Index(fn)];
    if (s.has_status) *status = s.status;
    return s.has_status;
  }
  // With mu_ held: hands out fn's scripted answer, keeping it alive.
  const Answer* HandOut(Fn fn);

  // Delivers queued events until the queue is empty, no callback is
  // registered or stopped() holds. Locks and unlocks `lock` (on mu_). A
  // feed's (zqi_run's) deliveries count as under way for a waiting stop.
  template <typename Stopped>
  int DeliverQueued(std::unique_lock<std::mutex>& lock, Stopped stopped, bool feed);
  // Runs the feed until stopped() holds (and, for zqi_run, while a
  // subscription exists). Locks and unlocks `lock` (on mu_).
  template <typename Stopped>
  void RunFeed(std::unique_lock<std::mutex>& lock, Stopped stopped, bool is_run);
  void FeedThread(std::uint64_t generation);

  int EmitFromThreads(int threads, int events_per_thread, const Event* event);

  static AnswerPtr MakeAnswer(const void* data, int len, bool text);

  std::mutex mu_;
  std::condition_variable wake_;  // a stop request, or work for a silent feed
  std::condition_variable idle_;  // busy_feeds_ went down
  std::condition_variable done_;  // under_way_at_stop_ went down to 0

  zqi_event_callback_pb_t callback_ = nullptr;
  Record records_[kFnCount];
  Script scripts_[kFnCount];
  std::unordered_map<int, AnswerPtr> error_texts_;
  AnswerPtr strerror_out_;
  std::string strerror_unknown_;
  std::string arg_str_out_;

  std::string token_;
  std::string serv_addr_;
  std::string serv_addr_out_;
  std::string sdk_version_;
  std::string sdk_lang_;
  int reserved_[2] = {0, 0};
  int timer_ms_ = 100;

  std::deque<Event> queue_;
  Event last_delivered_;  // the queued event last delivered, alive until the next

  Market market_;
  std::string snapshot_out_;

  // A feed thread runs while feed_generation_ equals the value it started
  // with; zqi_run loops likewise with run_generation_. Stopping bumps them,
  // so a stopped feed never comes back and a new one can start at once.
  bool feed_started_ = false;
  std::uint64_t feed_generation_ = 0;
  std::uint64_t run_generation_ = 0;
  int busy_feeds_ = 0;  // feed threads alive plus zqi_run loops running

  // Feed callbacks under way (past their last stop check, not yet back),
  // split at the last zqi_stop: a stop waits only for those begun before
  // it, never for those of a feed started after it.
  std::uint64_t stops_ = 0;
  int under_way_ = 0;          // begun since the last stop
  int under_way_at_stop_ = 0;  // begun before it

  // Vendor behaviours, each off unless a test asks (sim_set_option).
  bool stop_waits_ = false;  // zqi_stop waits for the callbacks under way
  bool silent_ = false;      // the feeds deliver nothing; the clock stands still
};

}  // namespace devadedav

#endif  // DEVADEDAV_SIMULATOR_H
