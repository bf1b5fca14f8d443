// sim_calls, sim_arg_str and sim_arg_int.
#include <climits>
#include <string>
#include <thread>
#include <vector>

#include "sim_fixture.h"

namespace simtest {
namespace {

using CallRecording = SimTest;

// Out-parameter sinks for zqi_get_serv_addr and zqi_current_pb, so the entries in the table below
// can be plain captureless lambdas.
char* g_addr;
void* g_res;
int g_res_len;

// A function pointer is enough because no call needs state beyond the globals above.
struct Call {
  const char* func;
  void (*call)();
};

// Every export, each called in a way that returns promptly.
const Call kEveryFunction[] = {
    {"zqi_init", [] { zqi_init(); }},
    {"zqi_poll", [] { zqi_poll(); }},
    {"zqi_strerror", [] { zqi_strerror(1); }},
    {"zqi_set_event_callback_pb", [] { zqi_set_event_callback_pb(&Recorder::Callback); }},
    {"zqi_set_token", [] { zqi_set_token("t"); }},
    {"zqi_set_serv_addr", [] { zqi_set_serv_addr("a"); }},
    {"zqi_get_serv_addr", [] { zqi_get_serv_addr("data", &g_addr); }},
    {"zqi_run", [] { zqi_run(); }},  // no subscription: returns at once
    {"zqi_start", [] { zqi_start(); }},
    {"zqi_stop", [] { zqi_stop(); }},
    {"zqi_set_version", [] { zqi_set_version("1", "c", 0, 0); }},
    {"zqi_set_timer", [] { zqi_set_timer(100); }},
    {"zqi_get_c_version", [] { zqi_get_c_version(); }},
    {"zqi_subscribe", [] { zqi_subscribe("SHSE.600000", "tick", false); }},
    {"zqi_unsubscribe", [] { zqi_unsubscribe("*", "tick"); }},
    {"zqi_current_pb", [] { zqi_current_pb("SHSE.600000", "", &g_res, &g_res_len); }},
};

// Calls one function twice and checks that only it counted, which proves each export is recorded
// under its own name and no other.
TEST_F(CallRecording, CountsEveryCallOfEachFunctionOnly) {
  for (const Call& c : kEveryFunction) {
    SCOPED_TRACE(c.func);
    sim_reset();
    EXPECT_EQ(0, sim_calls(c.func));
    c.call();
    c.call();
    EXPECT_EQ(2, sim_calls(c.func));
    for (const Call& other : kEveryFunction) {
      if (&other != &c) {
        EXPECT_EQ(0, sim_calls(other.func)) << other.func;
      }
    }
    // Stops any feed zqi_start began in this round, so it is not still running when the next round
    // resets and counts.
    zqi_stop();
  }
}

// Only an exact function name is known: a trailing space, a sim_ name, an empty string and NULL
// all give -1.
TEST_F(CallRecording, UnknownNamesCountMinusOne) {
  for (const char* name :
       {"zqi_nothing", "sim_calls", "", "zqi_init ", static_cast<const char*>(nullptr)}) {
    EXPECT_EQ(-1, sim_calls(name)) << (name ? name : "NULL");
  }
}

// The empty token is rejected, but the call and its argument are still recorded.
TEST_F(CallRecording, FailedCallsAreRecordedToo) {
  EXPECT_NE(0, zqi_set_token(""));
  EXPECT_EQ(1, sim_calls("zqi_set_token"));
  EXPECT_STREQ("", sim_arg_str("zqi_set_token", 0));
}

TEST_F(CallRecording, StringArgumentsOfTheLastCall) {
  zqi_set_version("1.2.3", "python", 7, -9);
  zqi_subscribe("SHSE.600000,SZSE.000001", "60s", true);
  zqi_current_pb("SHSE.600000", "price,\xe4\xbb\xb7", &g_res, &g_res_len);
  zqi_get_serv_addr("data", &g_addr);

  struct Case {
    const char* func;
    int index;
    // Indexes are positions in the export's parameter list: non-string, out-parameter,
    // out-of-range and never-called cases all read NULL.
    const char* expected;  // NULL: sim_arg_str answers NULL
  } cases[] = {
      {"zqi_set_version", 0, "1.2.3"},
      {"zqi_set_version", 1, "python"},
      {"zqi_set_version", 2, nullptr},  // an int
      {"zqi_subscribe", 0, "SHSE.600000,SZSE.000001"},
      {"zqi_subscribe", 1, "60s"},
      {"zqi_subscribe", 2, nullptr},  // a bool
      {"zqi_current_pb", 1, "price,\xe4\xbb\xb7"},
      {"zqi_current_pb", 2, nullptr},     // an out-parameter
      {"zqi_get_serv_addr", 1, nullptr},  // an out-parameter
      {"zqi_get_serv_addr", 0, "data"},
      {"zqi_set_version", 4, nullptr},  // past the last argument
      {"zqi_set_version", -1, nullptr},
      {"zqi_set_token", 0, nullptr},  // never called
      {"zqi_nothing", 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.func) + " #" + std::to_string(c.index));
    const char* got = sim_arg_str(c.func, c.index);
    if (c.expected == nullptr) {
      EXPECT_EQ(nullptr, got);
    } else {
      EXPECT_STREQ(c.expected, got);
    }
  }
}

// Arg::Set keeps the old text when given NULL, so the null flag must be what makes this read NULL
// rather than "earlier".
TEST_F(CallRecording, NullStringArgumentReadsNull) {
  zqi_set_token("earlier");
  zqi_set_token(nullptr);
  EXPECT_EQ(nullptr, sim_arg_str("zqi_set_token", 0));
  EXPECT_EQ(2, sim_calls("zqi_set_token"));
}

// The record's buffer is reused, so assign must replace the whole longer string rather than leave
// its tail behind.
TEST_F(CallRecording, ShorterStringReplacesLongerOne) {
  zqi_set_serv_addr("a-rather-long-address.example:65535");
  zqi_set_serv_addr("b:1");
  EXPECT_STREQ("b:1", sim_arg_str("zqi_set_serv_addr", 0));
}

TEST_F(CallRecording, IntegerAndBoolArguments) {
  zqi_set_version("1", "c", INT_MIN, INT_MAX);
  zqi_set_timer(-5);
  zqi_strerror(1234);
  zqi_subscribe("SHSE.600000", "tick", true);
  EXPECT_EQ(INT_MIN, sim_arg_int("zqi_set_version", 2));
  EXPECT_EQ(INT_MAX, sim_arg_int("zqi_set_version", 3));
  EXPECT_EQ(0, sim_arg_int("zqi_set_version", 0));  // a string
  EXPECT_EQ(-5, sim_arg_int("zqi_set_timer", 0));
  EXPECT_EQ(1234, sim_arg_int("zqi_strerror", 0));
  EXPECT_EQ(1, sim_arg_int("zqi_subscribe", 2));
  zqi_subscribe("SHSE.600000", "tick", false);
  EXPECT_EQ(0, sim_arg_int("zqi_subscribe", 2));
  EXPECT_EQ(0, sim_arg_int("zqi_init", 0));       // no such argument
  EXPECT_EQ(0, sim_arg_int("zqi_set_token", 0));  // never called
  EXPECT_EQ(0, sim_arg_int(nullptr, 0));
}

// sim_arg_str hands out a copy in its own slot, so recording a later call does not change text
// already returned.
TEST_F(CallRecording, ArgStrBufferIsNotTheRecordItself) {
  zqi_set_token("first");
  const char* seen = sim_arg_str("zqi_set_token", 0);
  zqi_set_token("second, and longer than the first");
  EXPECT_STREQ("first", seen);  // valid until the next sim_arg_str
}

// Four threads record 10000 calls each under the one mutex, so the counts must add up exactly with
// none lost.
TEST_F(CallRecording, ConcurrentCallsAreAllCounted) {
  constexpr int kThreads = 4;
  constexpr int kCalls = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      const std::string token = "token-" + std::to_string(t);
      for (int i = 0; i < kCalls; ++i) {
        zqi_set_timer(i);
        zqi_set_token(token.c_str());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(kThreads * kCalls, sim_calls("zqi_set_timer"));
  EXPECT_EQ(kThreads * kCalls, sim_calls("zqi_set_token"));
  // Whichever thread called last, its last zqi_set_timer passed i = kCalls - 1.
  EXPECT_EQ(kCalls - 1, sim_arg_int("zqi_set_timer", 0));
  // Which thread's token came last is not fixed, so only the "token-" prefix is checked, at
  // position 0.
  EXPECT_EQ(0, std::string(sim_arg_str("zqi_set_token", 0)).rfind("token-", 0));
}

}  // namespace
}  // namespace simtest
