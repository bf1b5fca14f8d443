// The simulated market: symbols, a seeded random walk per symbol, the
// simulated clock, subscriptions and the tick and bar payloads they produce.
// Not thread-safe: the simulator owns one Market behind its mutex.
#ifndef DEVADEDAV_FEED_H
#define DEVADEDAV_FEED_H

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace devadedav {

// Simulated time: seconds since 1970-01-01T00:00:00 in the feed's zone (+08:00).
using SimTime = std::int64_t;

constexpr SimTime kSecondsPerInterval = 3;
constexpr int kQuoteLevels = 10;

// 2026-01-05T09:30:00+08:00, the clock before the first interval.
SimTime FeedStart();

// ISO 8601 with offset, e.g. "2026-01-05T09:30:03+08:00".
std::string FormatTime(SimTime t);

// Comma-separated EXCHANGE.CODE names, blanks around names allowed. False
// (out unchanged) when any name is malformed or the list is empty. A NULL
// out only checks the list, without allocating.
bool ParseSymbols(const char* text, std::vector<std::string>* out);

// "tick" (bar_seconds 0), "<n>s" with 1 <= n <= 86400, or "1d".
bool ParseFrequency(const char* text, std::int64_t* bar_seconds);

// Prices and amounts in hundredths (fen).
struct QuoteLevel {
  std::int64_t bid_p, bid_v, ask_p, ask_v;
};

struct Tick {
  std::string symbol;
  SimTime created_at;
  std::int64_t price, open, high, low;
  std::int64_t cum_volume, cum_amount, cum_position;
  std::int64_t last_amount, last_volume;
  int trade_type;
  int levels;
  QuoteLevel quotes[kQuoteLevels];
};

struct Bar {
  std::string symbol;
  std::string frequency;
  SimTime bob, eob, received;
  std::int64_t open, close, high, low, pre_close;
  std::int64_t volume, amount, position;
};

// One event due from an interval, serialised later, outside the simulator's lock.
struct FeedEvent {
  bool is_bar;
  Tick tick;
  Bar bar;
};

// Message type and UTF-8 JSON payload of an event.
const char* MessageType(const FeedEvent& event);
void Serialize(const FeedEvent& event, std::string* out);

// The JSON object of a tick, keeping only `fields` when it is non-empty.
std::string SnapshotJson(const std::vector<Tick>& ticks, const std::vector<std::string>& fields);

// Splits a comma-separated list of field names, dropping blanks.
std::vector<std::string> ParseFields(const char* text);

class Market {
 public:
  void Reset();

  SimTime Now() const { return FeedStart() + intervals_ * kSecondsPerInterval; }
  bool HasSubscriptions() const { return !subs_.empty(); }

  void Subscribe(const std::vector<std::string>& symbols, const std::string& frequency,
                 std::int64_t bar_seconds, bool unsubscribe_previous);
  // An empty symbol list removes every subscription of that frequency.
  void Unsubscribe(const std::vector<std::string>& symbols, const std::string& frequency);

  // The latest tick of a symbol; a symbol seen for the first time starts in
  // its opening state and catches up with the clock.
  Tick Snapshot(const std::string& symbol);

  // Advances the clock by one interval and appends the events due, in
  // subscription order.
  void Advance(std::vector<FeedEvent>* events);

 private:
  struct SymbolState {
    std::uint64_t seed;
    std::uint64_t rng;
    std::int64_t intervals;  // walked so far
    SimTime day;
    bool traded;  // since the day opened
    bool has_position;
    std::int64_t pre_close, price, open, high, low;
    std::int64_t cum_volume, cum_amount, cum_position;
    std::int64_t last_amount, last_volume;
    int trade_type;
  };
  struct Subscription {
    std::string symbol;
    std::string frequency;
    std::int64_t bar_seconds;  // 0 for ticks
    // The bar being built.
    std::int64_t period;
    bool has_data;
    std::int64_t open, high, low, close, pre_close, volume, amount, position;
  };

  SymbolState& Symbol(const std::string& name);
  void Walk(SymbolState& s);
  Tick MakeTick(const std::string& name, const SymbolState& s) const;

  std::unordered_map<std::string, SymbolState> symbols_;
  std::vector<Subscription> subs_;
  std::int64_t intervals_ = 0;
};

}  // namespace devadedav

#endif  // DEVADEDAV_FEED_H
