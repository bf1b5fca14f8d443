#include "simulator.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "status.h"

namespace devadedav {
namespace {

constexpr const char kVersion[] = "1.0.0-sim";
constexpr int kDefaultTimerMs = 100;

// Where an empty answer points: zero bytes, but not a null pointer.
char kEmptyAnswer[1] = {'\0'};

// The one instance, for the fork() handlers: they must not go through
// Get(), whose one-time creation may be what registers them.
Simulator* instance = nullptr;

// Feed loops (feed thread or zqi_run) running on this thread; nested loops
// count each. A loop calls out only through its callback, so while the
// host's code runs here each of them is inside one. After a fork from inside
// a callback, these are the only loops the child has. A plain C thread-local
// reached through TLS descriptors (the build's gnu2 dialect), so that the
// library claims no static TLS and a late dlopen never fails for want of
// it; the sanitizer build keeps initial-exec, since its leak scan mis-reads
// the dynamic TLS of a late-loaded library on this glibc.
#if defined(DEVADEDAV_SANITIZE)
__thread int loops_here __attribute__((tls_model("initial-exec"))) = 0;
#else
__thread int loops_here = 0;
#endif

}  // namespace

// Leaves a feed's count in busy_feeds_ however the feed ends, exceptions
// included, and wakes sim_wait_idle. Relocks mu_ if the feed left it unlocked.
// Lives on the feed's own thread, which it counts in loops_here meanwhile.
class Simulator::FeedExit {
 public:
  FeedExit(Simulator& sim, std::unique_lock<std::mutex>& lock) : sim_(sim), lock_(lock) {
    ++loops_here;
  }
  FeedExit(const FeedExit&) = delete;
  FeedExit& operator=(const FeedExit&) = delete;
  ~FeedExit() {
    if (!lock_.owns_lock()) lock_.lock();
    --loops_here;
    --sim_.busy_feeds_;
    sim_.idle_.notify_all();
  }

 private:
  Simulator& sim_;
  std::unique_lock<std::mutex>& lock_;
};

// Lets mu_ go for a call of the callback and takes it again, exceptions
// included. A feed's callback counts as under way from its last stop check
// until mu_ is held again after it; the last one begun before a stop wakes
// the stops waiting for it.
class Simulator::Delivery {
 public:
  Delivery(Simulator& sim, std::unique_lock<std::mutex>& lock, bool feed)
      : sim_(sim), lock_(lock), feed_(feed), stops_(sim.stops_) {
    if (feed_) ++sim_.under_way_;
    lock_.unlock();
  }
  Delivery(const Delivery&) = delete;
  Delivery& operator=(const Delivery&) = delete;
  ~Delivery() {
    if (!lock_.owns_lock()) lock_.lock();
    if (!feed_) return;
    if (stops_ == sim_.stops_) {
      --sim_.under_way_;
    } else if (--sim_.under_way_at_stop_ == 0) {
      sim_.done_.notify_all();
    }
  }

 private:
  Simulator& sim_;
  std::unique_lock<std::mutex>& lock_;
  const bool feed_;
  const std::uint64_t stops_;  // stops requested before the call
};

Simulator& Simulator::Get() {
  // Never destroyed: detached feed threads may still use it at process exit.
  static Simulator* const sim = [] {
    instance = new Simulator;
    // Fails only for want of memory; the library then works, but a fork
    // may copy a held lock.
    (void)pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
    return instance;
  }();
  return *sim;
}

namespace {
// Created as the library loads, before any thread can call it, so that no
// fork ever finds the one-time creation half done.
[[maybe_unused]] const bool created_at_load = (Simulator::Get(), true);
}  // namespace

// Whoever holds mu_ lets it go without waiting for anything a forking
// thread might hold (no callback, no host lock, no join), so this returns.
void Simulator::BeforeFork() {
  instance->mu_.lock();
}

void Simulator::AfterForkInParent() {
  instance->mu_.unlock();
}

void Simulator::AfterForkInChild() {
  instance->ResetInChild();
}

// Only the forking thread exists here, and it holds mu_. No other thread
// will ever unlock mu_ or leave a wait on a condition variable, so all are
// made anew in place (never destroyed: destroying a condition variable
// waits for its waiters).
void Simulator::ResetInChild() {
  new (&mu_) std::mutex;
  new (&wake_) std::condition_variable;
  new (&idle_) std::condition_variable;
  new (&done_) std::condition_variable;
  // No feed thread exists. A feed loop still on this thread (a fork from
  // inside its callback) ends after the current event; a zqi_run loop on
  // it goes on, as the caller of zqi_run expects.
  feed_started_ = false;
  ++feed_generation_;
  busy_feeds_ = loops_here;
  // Likewise the only callbacks under way are this thread's, one for each
  // of its loops; counted as begun before a stop, as the child starts
  // stopped, so that a stop in the child waits for them and nothing else.
  ++stops_;
  under_way_ = 0;
  under_way_at_stop_ = loops_here;
}

const Simulator::Answer* Simulator::HandOut(Fn fn) {
  Script& s = scripts_[Index(fn)];
  s.handed_out = s.answer;
  return s.answer.get();
}

Simulator::AnswerPtr Simulator::MakeAnswer(const void* data, int len, bool text) {
  auto answer = std::make_shared<Answer>();
  answer->null = data == nullptr;
  answer->len = len;
  if (data != nullptr) {
    const char* bytes = static_cast<const char*>(data);
    if (text) {
      answer->bytes.assign(bytes);
    } else if (len > 0) {
      answer->bytes.assign(bytes, static_cast<std::size_t>(len));
    }
  }
  return answer;
}

// ---- vendor-style functions ------------------------------------------------

int Simulator::Init() {
  std::lock_guard<std::mutex> lock(mu_);
  Begin(Fn::kInit);
  int status = kSuccess;
  Scripted(Fn::kInit, &status);
  return status;
}

int Simulator::Poll() {
  std::unique_lock<std::mutex> lock(mu_);
  Begin(Fn::kPoll);
  int status;
  if (Scripted(Fn::kPoll, &status)) return status;
  auto never = [] { return false; };  // zqi_stop does not end a poll
  return DeliverQueued(lock, never, /*feed=*/false);
}

const char* Simulator::Strerror(int status) {
  std::lock_guard<std::mutex> lock(mu_);
  Begin(Fn::kStrerror).args[0].number = status;
  if (!error_texts_.empty()) {
    auto it = error_texts_.find(status);
    if (it != error_texts_.end()) {
      strerror_out_ = it->second;
      return strerror_out_->null ? nullptr : strerror_out_->bytes.c_str();
    }
  }
  if (const char* text = KnownStatusText(status)) return text;
  UnknownStatusText(status, strerror_unknown_);
  return strerror_unknown_.c_str();
}

int Simulator::SetEventCallback(zqi_event_callback_pb_t callback) {
  std::lock_guard<std::mutex> lock(mu_);
  Begin(Fn::kSetEventCallback);
  // Registered even when the result is scripted.
  callback_ = callback;
  wake_.notify_all();  // a silent zqi_run may now deliver its queue
  int status = kSuccess;
  Scripted(Fn::kSetEventCallback, &status);
  return status;
}

int Simulator::SetToken(const char* token) {
  std::lock_guard<std::mutex> lock(mu_);
  Begin(Fn::kSetToken).args[0].Set(token);
  int status;
  if (Scripted(Fn::kSetToken, &status)) return status;
  if (token == nullptr) return kInvalidArgument;
  if (*token == '\0') return kInvalidToken;
  token_.assign(token);
  return kSuccess;
}

int Simulator::SetServAddr(const char* addr) {
  std::lock_guard<std::mutex> lock(mu_);
  Begin(Fn::kSetServAddr).args[0].Set(addr);
  int status;
  if (Scripted(Fn::kSetServAddr, &status)) return status;
  if (addr == nullptr) return kInvalidArgument;
  serv_addr_.assign(addr);
  return kSuccess;
}

int Simulator::GetServAddr(const char* serv_id, char** addr) {
  std::lock_guard<std::mutex> lock(mu_);
  Begin(Fn::kGetServAddr).args[0].Set(serv_id);
  int status;
  if (Scripted(Fn::kGetServAddr, &status)) {
    if (status != kSuccess || addr == nullptr) return status;
    const Answer* answer = HandOut(Fn::kGetServAddr);
    *addr = answer == nullptr || answer->null ? nullptr : const_cast<char*>(answer->bytes.c_str());
    return status;
  }
  if (serv_id == nullptr || addr == nullptr || *serv_id == '\0') return kInvalidArgument;
  // A scripted address stands in for the stored one.
  if (scripts_[Index(Fn::kGetServAddr)].answer) {
    const Answer* answer = HandOut(Fn::kGetServAddr);
    *addr = answer->null ? nullptr : const_cast<char*>(answer->bytes.c_str());
    return kSuccess;
  }
  if (serv_addr_.empty()) return kNoServiceAddress;
  serv_addr_out_.assign(serv_addr_);
  *addr = serv_addr_out_.data();
  return kSuccess;
}

int Simulator::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  Begin(Fn::kRun);
  int status;
  if (Scripted(Fn::kRun, &status)) return status;
  const std::uint64_t generation = run_generation_;
  ++busy_feeds_;
  FeedExit exit(*this, lock);
  auto stopped = [this, generation] { return run_generation_ != generation; };
  DeliverQueued(lock, stopped, /*feed=*/true);
  RunFeed(lock, stopped, /*is_run=*/true);
  return kSuccess;
}

int Simulator::Start() {
  std::lock_guard<std::mutex> lock(mu_);
  Begin(Fn::kStart);
  int status;
  if (Scripted(Fn::kStart, &status)) return status;
  if (feed_started_) return kAlreadyStarted;
  const std::uint64_t generation = ++feed_generation_;
  // Counted before the thread exists, so sim_wait_idle right after
  // zqi_start already waits for it.
  ++busy_feeds_;
  try {
    std::thread([this, generation] { FeedThread(generation); }).detach();
  } catch (...) {
    --busy_feeds_;
    idle_.notify_all();
    throw;
  }
  feed_started_ = true;
  return kSuccess;
}

int Simulator::Stop() {
  std::unique_lock<std::mutex> lock(mu_);
  Begin(Fn::kStop);
  int status;
  if (Scripted(Fn::kStop, &status)) return status;
  feed_started_ = false;
  ++feed_generation_;
  ++run_generation_;
  under_way_at_stop_ += under_way_;
  under_way_ = 0;
  ++stops_;
  wake_.notify_all();
  // By default only asks: a feed thread may be inside the callback, waiting
  // for a lock that our caller holds. A library that joins its thread
  // waits, but not from inside a feed's callback: it would wait for itself,
  // or for another thread's callback that waits for this one.
  if (stop_waits_ && loops_here == 0) {
    done_.wait(lock, [this] { return under_way_at_stop_ == 0; });
  }
  return kSuccess;
}

int Simulator::SetVersion(const char* sdk_version, const char* sdk_lang, int reserved1,
                          int reserved2) {
  std::lock_guard<std::mutex> lock(mu_);
  Record& r = Begin(Fn::kSetVersion);
  r.args[0].Set(sdk_version);
  r.args[1].Set(sdk_lang);
  r.args[2].number = reserved1;
  r.args[3].number = reserved2;
  int status;
  if (Scripted(Fn::kSetVersion, &status)) return status;
  if (sdk_version == nullptr || sdk_lang == nullptr) return kInvalidArgument;
  sdk_version_.assign(sdk_version);
  sdk_lang_.assign(sdk_lang);
  reserved_[0] = reserved1;
  reserved_[1] = reserved2;
  return kSuccess;
}

int Simulator::SetTimer(int interval_ms) {
  std::lock_guard<std::mutex> lock(mu_);
  Begin(Fn::kSetTimer).args[0].number = interval_ms;
  int status;
  if (Scripted(Fn::kSetTimer, &status)) return status;
  timer_ms_ = interval_ms;
  return kSuccess;
}

const char* Simulator::CVersion() {
  std::lock_guard<std::mutex> lock(mu_);
  Begin(Fn::kGetCVersion);
  if (scripts_[Index(Fn::kGetCVersion)].answer) {
    const Answer* answer = HandOut(Fn::kGetCVersion);
    return answer->null ? nullptr : answer->bytes.c_str();
  }
  return kVersion;
}

int Simulator::Subscribe(const char* symbols, const char* frequency, bool unsubscribe_previous) {
  std::lock_guard<std::mutex> lock(mu_);
  Record& r = Begin(Fn::kSubscribe);
  r.args[0].Set(symbols);
  r.args[1].Set(frequency);
  r.args[2].number = unsubscribe_previous ? 1 : 0;
  int status;
  if (Scripted(Fn::kSubscribe, &status)) return status;
  if (symbols == nullptr || frequency == nullptr) return kInvalidArgument;
  std::vector<std::string> names;
  if (!ParseSymbols(symbols, &names)) return kInvalidSymbol;
  std::int64_t bar_seconds;
  if (!ParseFrequency(frequency, &bar_seconds)) return kInvalidFrequency;
  market_.Subscribe(names, frequency, bar_seconds, unsubscribe_previous);
  return kSuccess;
}

int Simulator::Unsubscribe(const char* symbols, const char* frequency) {
  std::lock_guard<std::mutex> lock(mu_);
  Record& r = Begin(Fn::kUnsubscribe);
  r.args[0].Set(symbols);
  r.args[1].Set(frequency);
  int status;
  if (Scripted(Fn::kUnsubscribe, &status)) return status;
  if (symbols == nullptr || frequency == nullptr) return kInvalidArgument;
  std::vector<std::string> names;  // empty: every symbol
  if (std::strcmp(symbols, "*") != 0 && !ParseSymbols(symbols, &names)) return kInvalidSymbol;
  std::int64_t bar_seconds;
  if (!ParseFrequency(frequency, &bar_seconds)) return kInvalidFrequency;
  market_.Unsubscribe(names, frequency);
  wake_.notify_all();  // a silent zqi_run ends with the last subscription
  return kSuccess;
}

int Simulator::CurrentPb(const char* symbols, const char* fields, void** res, int* res_len) {
  std::lock_guard<std::mutex> lock(mu_);
  Record& r = Begin(Fn::kCurrentPb);
  r.args[0].Set(symbols);
  r.args[1].Set(fields);
  // The scripted answer if there is one, else an empty one.
  auto hand_out_script = [&] {
    const Answer* answer = HandOut(Fn::kCurrentPb);
    if (answer == nullptr) {
      *res = kEmptyAnswer;
      *res_len = 0;
    } else {
      *res = answer->null ? nullptr : const_cast<char*>(answer->bytes.data());
      *res_len = answer->len;
    }
  };
  int status;
  if (Scripted(Fn::kCurrentPb, &status)) {
    if (status == kSuccess && res != nullptr && res_len != nullptr) hand_out_script();
    return status;
  }
  if (symbols == nullptr || fields == nullptr || res == nullptr || res_len == nullptr) {
    return kInvalidArgument;
  }
  if (scripts_[Index(Fn::kCurrentPb)].answer) {
    if (!ParseSymbols(symbols, nullptr)) return kInvalidSymbol;
    hand_out_script();
    return kSuccess;
  }
  std::vector<std::string> names;
  if (!ParseSymbols(symbols, &names)) return kInvalidSymbol;
  std::vector<Tick> ticks;
  ticks.reserve(names.size());
  for (const std::string& name : names) ticks.push_back(market_.Snapshot(name));
  snapshot_out_ = SnapshotJson(ticks, ParseFields(fields));
  *res = snapshot_out_.data();
  *res_len = static_cast<int>(snapshot_out_.size());
  return kSuccess;
}

// ---- delivery --------------------------------------------------------------

template <typename Stopped>
int Simulator::DeliverQueued(std::unique_lock<std::mutex>& lock, Stopped stopped, bool feed) {
  int delivered = 0;
  while (!stopped() && callback_ != nullptr && !queue_.empty()) {
    Event event = std::move(queue_.front());
    queue_.pop_front();
    const zqi_event_callback_pb_t callback = callback_;
    {
      Delivery delivery(*this, lock, feed);
      callback(event.type_null ? nullptr : event.type.c_str(),
               event.data_null ? nullptr : event.data.data(), event.len);
    }
    ++delivered;
    last_delivered_ = std::move(event);
  }
  return delivered;
}

template <typename Stopped>
void Simulator::RunFeed(std::unique_lock<std::mutex>& lock, Stopped stopped, bool is_run) {
  std::vector<FeedEvent> due;
  std::string payload;  // the event being delivered; valid until the next one
  // What a silent feed waits for: anything that gives it work or ends it.
  auto wakes_silent = [&] {
    return stopped() || !silent_ ||
           (is_run && (!market_.HasSubscriptions() || (callback_ != nullptr && !queue_.empty())));
  };
  while (!stopped() && (!is_run || market_.HasSubscriptions())) {
    if (is_run) DeliverQueued(lock, stopped, /*feed=*/true);
    if (silent_) {
      // A closed market: no interval passes and nothing is due.
      wake_.wait(lock, wakes_silent);
      continue;
    }
    due.clear();
    market_.Advance(&due);
    for (const FeedEvent& event : due) {
      if (stopped()) return;
      if (silent_) break;
      if (callback_ == nullptr) continue;
      lock.unlock();
      Serialize(event, &payload);
      lock.lock();
      // Checked again right before the call: a stop requested (or silence
      // begun) while the payload was built ends the feed before this event.
      if (stopped()) return;
      if (silent_) break;
      const zqi_event_callback_pb_t callback = callback_;
      if (callback == nullptr) continue;
      Delivery delivery(*this, lock, /*feed=*/true);
      callback(MessageType(event), payload.data(), static_cast<int>(payload.size()));
    }
    if (timer_ms_ > 0) {
      wake_.wait_for(lock, std::chrono::milliseconds(timer_ms_), stopped);
    } else {
      lock.unlock();
      std::this_thread::yield();
      lock.lock();
    }
  }
}

void Simulator::FeedThread(std::uint64_t generation) {
  std::unique_lock<std::mutex> lock(mu_);
  FeedExit exit(*this, lock);
  try {
    RunFeed(
        lock, [this, generation] { return feed_generation_ != generation; },
        /*is_run=*/false);
  } catch (...) {
    // Nobody to report to on this thread: the feed just ends. The next
    // zqi_start begins a new one.
    if (!lock.owns_lock()) lock.lock();
    if (feed_generation_ == generation) feed_started_ = false;
  }
}

// ---- control surface -------------------------------------------------------

void Simulator::Reset() {
  std::lock_guard<std::mutex> lock(mu_);
  for (Record& r : records_) {
    r.count = 0;
    for (Arg& a : r.args) {
      a.null = true;
      a.text.clear();
      a.number = 0;
    }
  }
  // handed_out stays: what was handed out lives until the next call.
  for (Script& s : scripts_) {
    s.has_status = false;
    s.status = 0;
    s.answer.reset();
  }
  error_texts_.clear();
  token_.clear();
  serv_addr_.clear();
  sdk_version_.clear();
  sdk_lang_.clear();
  reserved_[0] = reserved_[1] = 0;
  timer_ms_ = kDefaultTimerMs;
  queue_.clear();
  market_.Reset();
  stop_waits_ = false;
  silent_ = false;
  feed_started_ = false;
  ++feed_generation_;
  ++run_generation_;
  wake_.notify_all();
}

int Simulator::SetStatus(const char* func, int status) {
  Fn fn;
  if (!FindFn(func, &fn) || !Info(fn).returns_status) return -1;
  std::lock_guard<std::mutex> lock(mu_);
  Script& s = scripts_[Index(fn)];
  s.has_status = true;
  s.status = status;
  return 0;
}

int Simulator::SetAnswer(const char* func, const void* data, int len) {
  Fn fn;
  if (!FindFn(func, &fn)) return -1;
  if (fn != Fn::kCurrentPb && fn != Fn::kGetServAddr && fn != Fn::kGetCVersion) return -1;
  // Copied here, once, outside the lock.
  AnswerPtr answer = MakeAnswer(data, len, /*text=*/fn != Fn::kCurrentPb);
  {
    std::lock_guard<std::mutex> lock(mu_);
    scripts_[Index(fn)].answer.swap(answer);
  }
  return 0;  // the answer replaced, if no longer handed out, is freed here, unlocked
}

int Simulator::SetErrorText(int status, const char* text) {
  AnswerPtr answer = MakeAnswer(text, 0, /*text=*/true);
  {
    std::lock_guard<std::mutex> lock(mu_);
    error_texts_[status].swap(answer);
  }
  return 0;
}

int Simulator::Calls(const char* func) {
  Fn fn;
  if (!FindFn(func, &fn)) return -1;
  std::lock_guard<std::mutex> lock(mu_);
  return records_[Index(fn)].count;
}

const char* Simulator::ArgStr(const char* func, int index) {
  Fn fn;
  if (!FindFn(func, &fn) || index < 0 || index >= kMaxArgs) return nullptr;
  if (Info(fn).args[index] != ArgKind::kString) return nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  const Record& r = records_[Index(fn)];
  if (r.count == 0 || r.args[index].null) return nullptr;
  // A copy of our own, so the next recorded call does not change it.
  arg_str_out_.assign(r.args[index].text);
  return arg_str_out_.c_str();
}

long long Simulator::ArgInt(const char* func, int index) {
  Fn fn;
  if (!FindFn(func, &fn) || index < 0 || index >= kMaxArgs) return 0;
  if (Info(fn).args[index] != ArgKind::kInt) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  const Record& r = records_[Index(fn)];
  return r.count == 0 ? 0 : r.args[index].number;
}

int Simulator::Emit(const char* msg_type, const void* data, int len) {
  zqi_event_callback_pb_t callback;
  {
    std::lock_guard<std::mutex> lock(mu_);
    callback = callback_;
  }
  if (callback == nullptr) return -1;
  callback(msg_type, const_cast<void*>(data), len);
  return 0;
}

int Simulator::Queue(const char* msg_type, const void* data, int len) {
  Event event;
  event.type_null = msg_type == nullptr;
  if (msg_type != nullptr) event.type.assign(msg_type);
  event.data_null = data == nullptr;
  if (data != nullptr && len > 0) event.data.assign(static_cast<const char*>(data), len);
  event.len = len;
  std::lock_guard<std::mutex> lock(mu_);
  queue_.push_back(std::move(event));
  if (silent_) wake_.notify_all();  // a silent zqi_run waits for it; others look each interval
  return static_cast<int>(queue_.size());
}

int Simulator::EmitThreads(int threads, int events_per_thread, const char* msg_type,
                           const void* data, int len) {
  Event event;
  event.type_null = msg_type == nullptr;
  if (msg_type != nullptr) event.type.assign(msg_type);
  event.data_null = data == nullptr;
  if (data != nullptr && len > 0) event.data.assign(static_cast<const char*>(data), len);
  event.len = len;
  return EmitFromThreads(threads, events_per_thread, &event);
}

int Simulator::EmitNumbered(int threads, int events_per_thread) {
  return EmitFromThreads(threads, events_per_thread, nullptr);
}

// Without an event, each thread sends "seq" events numbered "<thread>:<n>".
int Simulator::EmitFromThreads(int threads, int events_per_thread, const Event* event) {
  zqi_event_callback_pb_t callback;
  {
    std::lock_guard<std::mutex> lock(mu_);
    callback = callback_;
  }
  if (callback == nullptr) return -1;
  if (threads <= 0 || events_per_thread <= 0) return 0;

  // The threads wait at this gate until all have started, then deliver at
  // once. It is theirs alone: mu_ is never involved. A child forked from
  // one of them (inside the callback) has passed the gate for good, so a
  // copy of it held by a thread that is not in the child does no harm.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool open = false;
  std::vector<long long> delivered(static_cast<std::size_t>(threads), 0);
  std::vector<std::thread> pool;
  pool.reserve(static_cast<std::size_t>(threads));

  auto body = [&, callback](int t) noexcept {
    Event own;  // a copy per thread: the callback receives a writable buffer
    bool copied = true;
    try {
      if (event != nullptr) own = *event;
    } catch (const std::bad_alloc&) {
      copied = false;  // this thread delivers nothing; the total tells
    }
    {
      std::unique_lock<std::mutex> gate(gate_mu);
      gate_cv.wait(gate, [&] { return open; });
    }
    if (!copied) return;
    char numbered[32];
    for (int n = 0; n < events_per_thread; ++n) {
      if (event == nullptr) {
        int size = std::snprintf(numbered, sizeof numbered, "%d:%d", t, n);
        callback("seq", numbered, size);
      } else {
        callback(own.type_null ? nullptr : own.type.c_str(),
                 own.data_null ? nullptr : own.data.data(), own.len);
      }
      ++delivered[static_cast<std::size_t>(t)];
    }
  };
  try {
    for (int t = 0; t < threads; ++t) pool.emplace_back(body, t);
  } catch (const std::system_error&) {
    // Out of threads: the ones started still deliver; the total tells.
  }
  {
    std::lock_guard<std::mutex> gate(gate_mu);
    open = true;
  }
  gate_cv.notify_all();
  for (std::thread& th : pool) th.join();
  long long total = 0;
  for (long long d : delivered) total += d;
  return static_cast<int>(std::min<long long>(total, 0x7fffffff));
}

int Simulator::WaitIdle(int timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  const bool idle = idle_.wait_for(lock, std::chrono::milliseconds(std::max(timeout_ms, 0)),
                                   [this] { return busy_feeds_ == 0; });
  return idle ? 0 : -1;
}

int Simulator::SetOption(const char* name, int value) {
  if (name == nullptr) return -1;
  bool Simulator::*option;
  if (std::strcmp(name, "stop_waits") == 0) {
    option = &Simulator::stop_waits_;
  } else if (std::strcmp(name, "silent") == 0) {
    option = &Simulator::silent_;
  } else {
    return -1;
  }
  std::lock_guard<std::mutex> lock(mu_);
  this->*option = value != 0;
  wake_.notify_all();  // a silent feed resumes at once
  return 0;
}

}  // namespace devadedav
