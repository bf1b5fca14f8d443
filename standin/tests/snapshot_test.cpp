// zqi_current_pb without a script: the latest simulated tick of each symbol.
#include <set>
#include <string>

#include "sim_fixture.h"
#include "status.h"

namespace simtest {
namespace {

using nlohmann::json;
using Snapshot = SimTest;

// Parses exactly len bytes of res as JSON. A NULL res or a negative len yields a null json, so the
// test fails on its shape assertions instead of reading bad memory.
json Current(const char* symbols, const char* fields) {
  void* res = nullptr;
  int len = -1;
  EXPECT_EQ(0, zqi_current_pb(symbols, fields, &res, &len));
  if (res == nullptr || len < 0) return json();
  const char* text = static_cast<const char*>(res);
  return json::parse(text, text + len);
}

TEST_F(Snapshot, BeforeTheFirstIntervalSymbolsAreInTheirOpeningState) {
  // An empty field list returns every field, and the objects come back in the order the symbols
  // were requested.
  json list = Current("SZSE.000001,SHSE.600000", "");
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(2u, list.size());
  EXPECT_EQ("SZSE.000001", list[0]["symbol"]);
  EXPECT_EQ("SHSE.600000", list[1]["symbol"]);
  for (const json& t : list) {
    EXPECT_EQ(ClockAt(0), t["created_at"]);
    EXPECT_EQ(0, t["cum_volume"]);
    EXPECT_EQ(0, t["last_volume"]);
    EXPECT_EQ(0.0, t["cum_amount"].get<double>());
    EXPECT_EQ(t["price"], t["open"]);
    EXPECT_GT(t["price"].get<double>(), 0.0);
    // The quote book holds at most 10 levels, and every level has zero volume before any interval.
    ASSERT_LE(t["quotes"].size(), 10u);
    for (const json& level : t["quotes"]) {
      EXPECT_EQ(0, level["bid_v"]);
      EXPECT_EQ(0, level["ask_v"]);
    }
  }
  EXPECT_NE(list[0]["price"], list[1]["price"]);  // each symbol walks on its own
}

TEST_F(Snapshot, FieldsRestrictEachObject) {
  // Field names are trimmed, and unknown names and empty entries are ignored.
  json list = Current("SHSE.600000,SZSE.000001", " price ,symbol,no_such_field,,created_at");
  ASSERT_EQ(2u, list.size());
  for (const json& t : list) {
    std::set<std::string> keys;
    for (auto it = t.begin(); it != t.end(); ++it) keys.insert(it.key());
    EXPECT_EQ((std::set<std::string>{"price", "symbol", "created_at"}), keys);
  }
  json whole = Current("SHSE.600000", "");
  // list[0] is SHSE.600000 because the result follows the request order.
  EXPECT_EQ(whole[0]["price"], list[0]["price"]);
}

TEST_F(Snapshot, IsTheLatestTickDelivered) {
  ASSERT_EQ(0, zqi_set_timer(0));
  ASSERT_EQ(0, zqi_subscribe("SHSE.600000", "tick", false));
  // The snapshot must equal the seventh and last tick that was delivered.
  auto events = RunFor(7);
  ASSERT_EQ(7u, events.size());
  json list = Current("SHSE.600000", "");
  ASSERT_EQ(1u, list.size());
  EXPECT_EQ(events.back().Json(), list[0]);
  // A symbol first looked at now has walked the same intervals.
  EXPECT_EQ(ClockAt(21), Current("CFFEX.IF2603", "created_at")[0]["created_at"]);
}

TEST_F(Snapshot, MalformedSymbolFailsWithoutAnswer) {
  // The sentinel pointer and length show that a failing call leaves res and len untouched.
  char sentinel_text[] = "sentinel";
  void* res = sentinel_text;
  int len = 77;
  // "600000" has no exchange prefix, so the call fails with kInvalidSymbol.
  const int status = zqi_current_pb("SHSE.600000,600000", "", &res, &len);
  EXPECT_EQ(devadedav::kInvalidSymbol, status);
  EXPECT_TRUE(HasText(status));
  EXPECT_EQ(sentinel_text, res);
  EXPECT_EQ(77, len);
}

}  // namespace
}  // namespace simtest
