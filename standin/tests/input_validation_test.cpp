// Malformed input to the zqi_ functions: a failing status with a text, and
// no change to the library's state.
#include <string>

#include "sim_fixture.h"
#include "status.h"

namespace simtest {
namespace {

using InputValidation = SimTest;

// Each entry must fail in subscribe, unsubscribe and current_pb. "*" fails only in subscribe and
// current_pb, since unsubscribe takes it for every symbol.
const char* const kMalformedSymbols[] = {
    "",
    " ",
    "600000",
    "SHSE.",
    ".600000",
    "SHSE..600000",
    "SHSE.600000,",
    ",SHSE.600000",
    "SHSE.600000,,SZSE.000001",
    "SHSE.600000;SZSE.000001",
    "shse.600000",
    "SHSE.600 000",
    "SH-SE.600000",
    "TOOLONGEX.600000",
    "SHSE.6000000000000000000000000000",
    "*",
    "SHSE.\xe4\xb8\xad",
};

// Frequencies must be "tick" or a form accepted in WellFormedNamesAreAccepted; case, a missing
// unit, a leading zero, a sign, other units and values over 86400s all fail.
const char* const kUnknownFrequencies[] = {
    "", "TICK", "ticks", "60", "s", "0s", "060s", "-60s", "60m", "1h", "2d", "86401s", "9999999s",
};

// Nothing is subscribed: a run returns at once and delivers nothing.
void ExpectNothingSubscribed() {
  // The hook stops a run at its first event, so a subscription left behind fails on the count
  // instead of running on.
  Recorder::Get().SetHook([](const Delivered&, std::size_t) { zqi_stop(); });
  EXPECT_EQ(0, zqi_run());
  EXPECT_EQ(0u, Recorder::Get().Count());
  Recorder::Get().SetHook(nullptr);
}

TEST_F(InputValidation, MalformedSymbolsFail) {
  for (const char* symbols : kMalformedSymbols) {
    SCOPED_TRACE(std::string("symbols \"") + symbols + "\"");
    const int subscribed = zqi_subscribe(symbols, "tick", false);
    EXPECT_EQ(devadedav::kInvalidSymbol, subscribed);
    EXPECT_TRUE(HasText(subscribed));
    // Comparing as std::string avoids comparing pointers.
    if (std::string(symbols) != "*") {  // "*" unsubscribes everything
      EXPECT_EQ(devadedav::kInvalidSymbol, zqi_unsubscribe(symbols, "tick"));
    }
    void* res = nullptr;
    int len = 0;
    // current_pb rejects the same symbol lists, even with an empty fields argument.
    EXPECT_EQ(devadedav::kInvalidSymbol, zqi_current_pb(symbols, "", &res, &len));
  }
  ExpectNothingSubscribed();
}

TEST_F(InputValidation, UnknownFrequenciesFail) {
  for (const char* frequency : kUnknownFrequencies) {
    SCOPED_TRACE(std::string("frequency \"") + frequency + "\"");
    const int status = zqi_subscribe("SHSE.600000", frequency, false);
    EXPECT_EQ(devadedav::kInvalidFrequency, status);
    EXPECT_TRUE(HasText(status));
    EXPECT_EQ(devadedav::kInvalidFrequency, zqi_unsubscribe("SHSE.600000", frequency));
  }
  ExpectNothingSubscribed();
}

TEST_F(InputValidation, WellFormedNamesAreAccepted) {
  // 86400s passes while 86401s fails.
  for (const char* frequency : {"tick", "1s", "3s", "60s", "300s", "86400s", "1d"}) {
    EXPECT_EQ(0, zqi_subscribe("SHSE.600000", frequency, false)) << frequency;
  }
  // Spaces and a tab around the listed symbols are accepted.
  EXPECT_EQ(0, zqi_subscribe(" SHSE.600000 ,\tSZSE.000001", "tick", false));
  // Mixed-case codes and a repeated symbol are accepted.
  EXPECT_EQ(0, zqi_subscribe("CFFEX.IF2603,SHFE.rb2605,SHSE.600000,SHSE.600000", "tick", false));
  // A 7-letter exchange and a 22-character code are accepted; the 9-letter exchange and the longer
  // code in kMalformedSymbols fail.
  EXPECT_EQ(0, zqi_subscribe("ABCDEFG.0123456789012345678901", "tick", false));  // longest
  // "*" also works when unsubscribing a bar frequency.
  EXPECT_EQ(0, zqi_unsubscribe("*", "60s"));
}

TEST_F(InputValidation, FailedSubscribeChangesNothing) {
  ASSERT_EQ(0, zqi_set_timer(0));
  ASSERT_EQ(0, zqi_subscribe("SHSE.600000", "tick", false));
  // The valid SZSE.000001 in a list with a bad entry is not subscribed, and the replace flag does
  // not drop SHSE.600000.
  EXPECT_NE(0, zqi_subscribe("SZSE.000001,bad", "tick", true));
  EXPECT_NE(0, zqi_subscribe("SZSE.000001", "bad", true));
  EXPECT_NE(0, zqi_unsubscribe("SHSE.600000", "bad"));
  // Only the first subscription survives the three failed calls.
  for (const Delivered& d : RunFor(3)) EXPECT_EQ("SHSE.600000", d.Json()["symbol"]);
}

TEST_F(InputValidation, NullPointersFail) {
  char* addr = nullptr;
  void* res = nullptr;
  int len = 0;
  // Each status is taken as the array is built, in order, before any check runs.
  struct Case {
    const char* what;
    int status;
  } cases[] = {
      {"set_token", zqi_set_token(nullptr)},
      {"set_serv_addr", zqi_set_serv_addr(nullptr)},
      {"get_serv_addr id", zqi_get_serv_addr(nullptr, &addr)},
      {"get_serv_addr out", zqi_get_serv_addr("data", nullptr)},
      {"set_version version", zqi_set_version(nullptr, "c", 0, 0)},
      {"set_version lang", zqi_set_version("1", nullptr, 0, 0)},
      {"subscribe symbols", zqi_subscribe(nullptr, "tick", false)},
      {"subscribe frequency", zqi_subscribe("SHSE.600000", nullptr, false)},
      {"unsubscribe symbols", zqi_unsubscribe(nullptr, "tick")},
      {"unsubscribe frequency", zqi_unsubscribe("*", nullptr)},
      {"current_pb symbols", zqi_current_pb(nullptr, "", &res, &len)},
      {"current_pb fields", zqi_current_pb("SHSE.600000", nullptr, &res, &len)},
      {"current_pb res", zqi_current_pb("SHSE.600000", "", nullptr, &len)},
      {"current_pb len", zqi_current_pb("SHSE.600000", "", &res, nullptr)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(devadedav::kInvalidArgument, c.status) << c.what;
  }
  // The code itself has a text, not only the statuses returned above.
  EXPECT_TRUE(HasText(devadedav::kInvalidArgument));
  // Failing calls leave the output pointers untouched.
  EXPECT_EQ(nullptr, addr);
  EXPECT_EQ(nullptr, res);
  ExpectNothingSubscribed();
}

TEST_F(InputValidation, TokenAndServiceAddress) {
  EXPECT_EQ(devadedav::kInvalidToken, zqi_set_token(""));
  EXPECT_TRUE(HasText(devadedav::kInvalidToken));
  // A non-empty token of bytes above 0x7F is accepted.
  EXPECT_EQ(0, zqi_set_token("\xe4\xbb\xa4\xe7\x89\x8c"));

  char sentinel_text[] = "sentinel";
  char* addr = sentinel_text;
  // With no service address set, the lookup fails and the out pointer keeps its earlier value.
  const int missing = zqi_get_serv_addr("data", &addr);
  EXPECT_EQ(devadedav::kNoServiceAddress, missing);
  EXPECT_TRUE(HasText(missing));
  EXPECT_EQ(sentinel_text, addr);

  ASSERT_EQ(0, zqi_set_serv_addr("127.0.0.1:7001"));
  // An empty id fails even once an address is set, and the out pointer stays unchanged.
  EXPECT_NE(0, zqi_get_serv_addr("", &addr));
  EXPECT_EQ(sentinel_text, addr);
  ASSERT_EQ(0, zqi_get_serv_addr("data", &addr));
  // The stored address comes back as a string equal to the one that was set.
  EXPECT_STREQ("127.0.0.1:7001", addr);
  // Setting an empty address succeeds and removes the stored one, so the next lookup fails again.
  ASSERT_EQ(0, zqi_set_serv_addr(""));
  EXPECT_EQ(devadedav::kNoServiceAddress, zqi_get_serv_addr("data", &addr));
}

}  // namespace
}  // namespace simtest
