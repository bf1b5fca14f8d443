// sim_set_status, sim_set_answer and sim_set_error_text.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "sim_fixture.h"
#include "status.h"

namespace simtest {
namespace {

using Scripting = SimTest;

// Does nothing, so events sent to it leave the recorder's count unchanged.
void OtherCallback(const char*, void*, int) {}

// Pairs a function's name, as sim_set_status takes it, with a call to that function using fixed
// valid arguments.
struct StatusCase {
  const char* func;
  int (*call)();
};

// These are the out-parameter targets for the table's calls. They are globals because the lambdas
// capture nothing and so convert to plain function pointers.
char* g_addr;
void* g_res;
int g_res_len;

// There is one entry for each function whose status is scripted here. zqi_strerror and
// zqi_get_c_version are absent because sim_set_status refuses them.
const StatusCase kStatusFunctions[] = {
    {"zqi_init", [] { return zqi_init(); }},
    {"zqi_poll", [] { return zqi_poll(); }},
    {"zqi_set_event_callback_pb", [] { return zqi_set_event_callback_pb(&Recorder::Callback); }},
    {"zqi_set_token", [] { return zqi_set_token("token"); }},
    {"zqi_set_serv_addr", [] { return zqi_set_serv_addr("127.0.0.1:7001"); }},
    {"zqi_get_serv_addr", [] { return zqi_get_serv_addr("data", &g_addr); }},
    {"zqi_run", [] { return zqi_run(); }},
    {"zqi_start", [] { return zqi_start(); }},
    {"zqi_stop", [] { return zqi_stop(); }},
    {"zqi_set_version", [] { return zqi_set_version("1.0", "python", 0, 0); }},
    {"zqi_set_timer", [] { return zqi_set_timer(0); }},
    {"zqi_subscribe", [] { return zqi_subscribe("SHSE.600000", "tick", false); }},
    {"zqi_unsubscribe", [] { return zqi_unsubscribe("SHSE.600000", "tick"); }},
    {"zqi_current_pb", [] { return zqi_current_pb("SHSE.600000", "", &g_res, &g_res_len); }},
};

// Each status, 0 and INT_MIN included, is scripted for each function in turn after a reset. The
// function must return exactly that status and still be counted as called once.
TEST_F(Scripting, EveryStatusFunctionReturnsItsScriptedStatus) {
  for (int status : {0, 4242, -7, INT_MIN}) {
    for (const StatusCase& c : kStatusFunctions) {
      SCOPED_TRACE(std::string(c.func) + " scripted " + std::to_string(status));
      sim_reset();
      ASSERT_EQ(0, sim_set_status(c.func, status));
      EXPECT_EQ(status, c.call());
      EXPECT_EQ(1, sim_calls(c.func));
      // A result of 0 at once means no feed thread is running, even after a scripted zqi_start.
      EXPECT_EQ(0, sim_wait_idle(5000));  // a scripted zqi_start starts nothing
    }
  }
}

// Only the exact names in the table are accepted. "ZQI_INIT" differs in case, sim_reset belongs to
// the simulation rather than the library, and empty or null names also give -1.
TEST_F(Scripting, SetStatusRefusesNamesItCannotScript) {
  for (const char* name : {"zqi_strerror", "zqi_get_c_version", "zqi_nothing", "sim_reset", "",
                           "ZQI_INIT", static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(name ? name : "NULL");
    EXPECT_EQ(-1, sim_set_status(name, 1));
  }
}

// A scripted status replaces the simulated work entirely. The empty token is not checked,
// zqi_start records no started state, and zqi_poll returns 9 while delivering nothing.
TEST_F(Scripting, ScriptedStatusSkipsTheSimulatedWork) {
  ASSERT_EQ(0, sim_set_status("zqi_set_token", 0));
  EXPECT_EQ(0, zqi_set_token(""));  // simulated, an empty token fails

  ASSERT_EQ(0, sim_set_status("zqi_start", 0));
  EXPECT_EQ(0, zqi_start());
  EXPECT_EQ(0, zqi_start());  // nothing was started, so nothing is "already started"

  ASSERT_EQ(0, sim_set_status("zqi_poll", 9));
  ASSERT_EQ(1, sim_queue("q", "x", 1));
  EXPECT_EQ(9, zqi_poll());
  EXPECT_EQ(0u, recorder().Count());
  // A result of 2 rather than 1 shows the scripted poll left the first event queued.
  EXPECT_EQ(2, sim_queue("q", "y", 1));  // the first event is still queued

  // With subscribe scripted the run has nothing to feed: it delivers the
  // queue and returns.
  ASSERT_EQ(0, sim_set_status("zqi_subscribe", 0));
  ASSERT_EQ(0, zqi_set_timer(0));
  ASSERT_EQ(0, zqi_subscribe("SHSE.600000", "tick", false));
  // If the run ever delivered a "tick" feed event, this hook would stop it. The loop below checks
  // that only the queued "q" events arrived.
  recorder().SetHook([](const Delivered& d, std::size_t) {
    if (d.type == "tick") zqi_stop();
  });
  EXPECT_EQ(0, zqi_run());
  for (const Delivered& d : recorder().Events()) EXPECT_EQ("q", d.type);
}

// The scripted 17 is returned, yet the registration still takes effect: the emit that follows
// reaches OtherCallback and not the recorder.
TEST_F(Scripting, ScriptedCallbackRegistrationStillRegisters) {
  ASSERT_EQ(0, sim_set_status("zqi_set_event_callback_pb", 17));
  EXPECT_EQ(17, zqi_set_event_callback_pb(&OtherCallback));
  ASSERT_EQ(0, sim_emit("x", "", 0));
  EXPECT_EQ(0u, recorder().Count());  // went to OtherCallback
  EXPECT_EQ(17, zqi_set_event_callback_pb(&Recorder::Callback));
  ASSERT_EQ(0, sim_emit("x", "", 0));
  EXPECT_EQ(1u, recorder().Count());
}

// A scripted nonzero status returns before any answer is handed out. The pointers and the length
// therefore keep their earlier values, even though answers are scripted for both functions.
TEST_F(Scripting, ScriptedFailureLeavesOutParametersAlone) {
  ASSERT_EQ(0, sim_set_status("zqi_get_serv_addr", 5));
  ASSERT_EQ(0, sim_set_status("zqi_current_pb", 5));
  ASSERT_EQ(0, sim_set_answer("zqi_get_serv_addr", "host:1", 0));
  ASSERT_EQ(0, sim_set_answer("zqi_current_pb", "[]", 2));
  char sentinel_text[] = "sentinel";
  char* addr = sentinel_text;
  void* res = sentinel_text;
  int res_len = 77;
  EXPECT_EQ(5, zqi_get_serv_addr("data", &addr));
  EXPECT_EQ(5, zqi_current_pb("SHSE.600000", "", &res, &res_len));
  EXPECT_EQ(sentinel_text, addr);
  EXPECT_EQ(sentinel_text, res);
  EXPECT_EQ(77, res_len);
}

// Scripted success with no answer sets the address to null. zqi_current_pb instead hands back a
// non-null pointer with length 0.
TEST_F(Scripting, ScriptedSuccessWithoutAnswerHandsBackNothing) {
  ASSERT_EQ(0, sim_set_status("zqi_get_serv_addr", 0));
  ASSERT_EQ(0, sim_set_status("zqi_current_pb", 0));
  char sentinel_text[] = "sentinel";
  char* addr = sentinel_text;
  void* res = nullptr;
  int res_len = 77;
  EXPECT_EQ(0, zqi_get_serv_addr("data", &addr));
  EXPECT_EQ(nullptr, addr);
  EXPECT_EQ(0, zqi_current_pb("SHSE.600000", "", &res, &res_len));
  EXPECT_NE(nullptr, res);  // zero bytes, but somewhere
  EXPECT_EQ(0, res_len);
}

// The four bytes include a NUL and a byte above 0x7f, so the answer must be kept by length, not as
// a C string. Under both the simulated and the scripted status, two calls with different symbols
// and fields receive the same pointer.
TEST_F(Scripting, CurrentPbAnswerIsCopiedOnceWithItsNuls) {
  char data[] = {'a', '\0', 'b', '\xff'};
  ASSERT_EQ(0, sim_set_answer("zqi_current_pb", data, sizeof data));
  data[0] = 'z';  // the library kept its own copy

  for (bool scripted_status : {false, true}) {
    SCOPED_TRACE(scripted_status ? "scripted success" : "simulated status");
    if (scripted_status) {
      ASSERT_EQ(0, sim_set_status("zqi_current_pb", 0));
    }
    void* first = nullptr;
    void* second = nullptr;
    int len = 0;
    ASSERT_EQ(0, zqi_current_pb("SHSE.600000", "", &first, &len));
    ASSERT_EQ(4, len);
    EXPECT_EQ(0, std::memcmp(first, "a\0b\xff", 4));
    ASSERT_EQ(0, zqi_current_pb("SZSE.000001", "price", &second, &len));
    EXPECT_EQ(first, second) << "every call hands out the same copy";
  }
}

// A 16 MiB answer, bracketed by '[' and ']', is handed out by pointer. Every call gets the same
// pointer, the full length and the same contents.
TEST_F(Scripting, LargeAnswerIsHandedOutWithoutCopying) {
  std::string big(16 << 20, 'x');
  big.front() = '[';
  big.back() = ']';
  ASSERT_EQ(0, sim_set_answer("zqi_current_pb", big.data(), static_cast<int>(big.size())));
  void* first = nullptr;
  void* again = nullptr;
  int len = 0;
  ASSERT_EQ(0, zqi_current_pb("SHSE.600000", "", &first, &len));
  ASSERT_EQ(static_cast<int>(big.size()), len);
  ASSERT_EQ(0, zqi_current_pb("SHSE.600000", "", &again, &len));
  EXPECT_EQ(first, again);
  EXPECT_EQ(0, std::memcmp(first, big.data(), big.size()));
}

// The scripted length comes back unchanged even when it is zero or negative, and the pointer stays
// non-null. A null answer with length 3 gives a null pointer and length 3.
TEST_F(Scripting, CurrentPbAnswerLengthIsHandedBackAsScripted) {
  for (int len : {0, -1, -4096}) {
    SCOPED_TRACE(len);
    ASSERT_EQ(0, sim_set_answer("zqi_current_pb", "ignored", len));
    void* res = nullptr;
    int res_len = 77;
    ASSERT_EQ(0, zqi_current_pb("SHSE.600000", "", &res, &res_len));
    EXPECT_NE(nullptr, res);
    EXPECT_EQ(len, res_len);
  }
  ASSERT_EQ(0, sim_set_answer("zqi_current_pb", nullptr, 3));
  char sentinel_text[] = "sentinel";
  void* res = sentinel_text;
  int res_len = 0;
  ASSERT_EQ(0, zqi_current_pb("SHSE.600000", "", &res, &res_len));
  EXPECT_EQ(nullptr, res);
  EXPECT_EQ(3, res_len);
}

// A pointer handed out earlier keeps its old text after the answer is replaced. The new text
// appears only on the next call to the same function.
TEST_F(Scripting, ReplacedAnswerStaysValidUntilTheNextCall) {
  ASSERT_EQ(0, sim_set_answer("zqi_current_pb", "first", 5));
  void* res = nullptr;
  int len = 0;
  ASSERT_EQ(0, zqi_current_pb("SHSE.600000", "", &res, &len));
  ASSERT_EQ(0, sim_set_answer("zqi_current_pb", "second", 6));
  sim_reset();
  EXPECT_EQ(0, std::memcmp(res, "first", 5));  // memory checkers flag a freed buffer here
  const char* version = nullptr;
  ASSERT_EQ(0, sim_set_answer("zqi_get_c_version", "v1", 0));
  version = zqi_get_c_version();
  ASSERT_EQ(0, sim_set_answer("zqi_get_c_version", "v2", 0));
  EXPECT_STREQ("v1", version);
  EXPECT_STREQ("v2", zqi_get_c_version());
}

// The scripted address is handed back for "data" even though no address was ever set, while an
// empty kind is still refused.
TEST_F(Scripting, ServAddrAnswerStandsInForTheStoredAddress) {
  ASSERT_EQ(0, sim_set_answer("zqi_get_serv_addr", "10.0.0.1:7001", 12345));
  char* addr = nullptr;
  ASSERT_EQ(0, zqi_get_serv_addr("data", &addr));  // no zqi_set_serv_addr needed
  EXPECT_STREQ("10.0.0.1:7001", addr);
  EXPECT_NE(devadedav::kSuccess, zqi_get_serv_addr("", &addr));  // still validated

  // A null answer makes the call succeed and overwrite the sentinel with a null address.
  ASSERT_EQ(0, sim_set_answer("zqi_get_serv_addr", nullptr, 0));
  char sentinel_text[] = "sentinel";
  addr = sentinel_text;
  ASSERT_EQ(0, zqi_get_serv_addr("data", &addr));
  EXPECT_EQ(nullptr, addr);
}

// The library's own version text is non-null and non-empty. A scripted text is returned whole
// despite its length argument of -3, and a null answer makes the call return null.
TEST_F(Scripting, VersionAnswerReplacesTheVersionText) {
  const char* own = zqi_get_c_version();
  ASSERT_NE(nullptr, own);
  EXPECT_STRNE("", own);
  ASSERT_EQ(0, sim_set_answer("zqi_get_c_version", "9.9.9 \xe6\xb5\x8b\xe8\xaf\x95", -3));
  EXPECT_STREQ("9.9.9 \xe6\xb5\x8b\xe8\xaf\x95", zqi_get_c_version());
  ASSERT_EQ(0, sim_set_answer("zqi_get_c_version", nullptr, 0));
  EXPECT_EQ(nullptr, zqi_get_c_version());
}

TEST_F(Scripting, SetAnswerRefusesOtherNames) {
  for (const char* name : {"zqi_set_token", "zqi_strerror", "zqi_poll", "nothing", "",
                           static_cast<const char*>(nullptr)}) {
    SCOPED_TRACE(name ? name : "NULL");
    EXPECT_EQ(-1, sim_set_answer(name, "x", 1));
  }
}

// Only the byte structure is checked. A lead byte 0xxxxxxx takes no continuation bytes, 110xxxxx
// takes one, 1110xxxx two and 11110xxx three, and each continuation byte must be 10xxxxxx.
bool ValidUtf8(const std::string& s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    const int extra = c < 0x80         ? 0
                      : (c >> 5) == 6  ? 1
                      : (c >> 4) == 14 ? 2
                      : (c >> 3) == 30 ? 3
                                       : -1;
    // Every continuation byte must lie inside the string. For example, a lead byte at index 0 that
    // needs 2 extra bytes in a 2-byte string gives 0+2 >= 2, which fails.
    if (extra < 0 || i + extra >= s.size()) return false;
    for (int k = 1; k <= extra; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return false;
    }
    i += 1 + extra;
  }
  return true;
}

// Each listed status must have a text that is valid UTF-8 and differs from every other. At least
// one text must use bytes above 0x7f.
TEST_F(Scripting, LibraryStatusesHaveDistinctUtf8Texts) {
  const int statuses[] = {
      devadedav::kInvalidArgument,  devadedav::kInvalidToken,     devadedav::kInvalidSymbol,
      devadedav::kInvalidFrequency, devadedav::kNoServiceAddress, devadedav::kAlreadyStarted,
      devadedav::kOutOfMemory,      devadedav::kInternalError,
  };
  std::vector<std::string> texts;
  bool some_non_ascii = false;
  for (int status : statuses) {
    ASSERT_TRUE(HasText(status));
    std::string text = zqi_strerror(status);
    EXPECT_TRUE(ValidUtf8(text)) << text;
    for (const std::string& earlier : texts) EXPECT_NE(earlier, text);
    for (unsigned char c : text) some_non_ascii |= c >= 0x80;
    texts.push_back(text);
  }
  EXPECT_TRUE(some_non_ascii);
}

// Statuses with no text of their own get one that contains their decimal number, checked for a
// negative value and both limits of int.
TEST_F(Scripting, UnknownStatusTextNamesTheNumber) {
  for (int status : {42, -1, 999999, INT_MIN, INT_MAX}) {
    const char* text = zqi_strerror(status);
    ASSERT_NE(nullptr, text);
    EXPECT_NE(nullptr, std::strstr(text, std::to_string(status).c_str())) << text;
  }
}

// Scripted texts override any status, including 0 and numbers that have no text. An empty text
// stays empty, and a null text makes zqi_strerror return null.
TEST_F(Scripting, ErrorTextScriptsOverrideAnyStatus) {
  EXPECT_EQ(0, sim_set_error_text(devadedav::kInvalidToken, "custom \xff\xfe bytes"));
  EXPECT_EQ(0, sim_set_error_text(31337, ""));
  EXPECT_EQ(0, sim_set_error_text(0, nullptr));
  EXPECT_STREQ("custom \xff\xfe bytes", zqi_strerror(devadedav::kInvalidToken));
  EXPECT_STREQ("", zqi_strerror(31337));
  EXPECT_EQ(nullptr, zqi_strerror(0));

  // The pointer from the earlier zqi_strerror still holds the old text after it is rescripted. The
  // new text appears on the next call.
  const char* handed_out = zqi_strerror(devadedav::kInvalidToken);
  EXPECT_EQ(0, sim_set_error_text(devadedav::kInvalidToken, "replaced"));
  EXPECT_STREQ("custom \xff\xfe bytes", handed_out);  // alive until the next zqi_strerror
  EXPECT_STREQ("replaced", zqi_strerror(devadedav::kInvalidToken));

  // sim_reset drops every scripted text, so status 0 again gets a non-null text and kInvalidToken
  // no longer reads "replaced".
  sim_reset();
  EXPECT_STRNE("replaced", zqi_strerror(devadedav::kInvalidToken));
  EXPECT_NE(nullptr, zqi_strerror(0));
}

}  // namespace
}  // namespace simtest
