/*
 * Simulates a market feed that always repeats itself: each symbol's price follows a random walk
 * seeded from a hash of its name, stepped once per interval of a simulated clock. Market holds the
 * clock as an interval count. Symbol brings a symbol's state up to that count only when it is
 * asked for, and Advance, Snapshot and Subscribe all go through it. Advance turns the
 * subscriptions into FeedEvent values: ticks every interval, and a bar whenever a period boundary
 * is crossed. Serialize and SnapshotJson turn ticks and bars into JSON, and the parsing helpers
 * check the symbol, frequency and field lists callers pass in.
 */
#include "feed.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

namespace devadedav {
namespace {

using Json = nlohmann::ordered_json;

constexpr SimTime kSecondsPerDay = 86400;
// Mixed into every symbol's name hash, so changing it changes every symbol's walk at once.
constexpr std::uint64_t kWalkSeed = 0x5EEDF00DCAFEULL;
constexpr std::int64_t kMinPrice = 100;  // keeps every quote level above zero
constexpr std::size_t kMaxSymbol = 31;   // LEN_DATA_SYMBOL less the NUL
constexpr std::size_t kMaxExchange = 7;  // LEN_EXCHANGE less the NUL

// Rounds toward negative infinity where / truncates toward zero: FloorDiv(-7, 3) has q = -2 and
// remainder -1 with differing signs, so it gives -3, keeping times before the epoch on the right
// day.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March so a leap day ends its year: for January (m = 1) y drops by one and m
  // + 9 = 10, so doy = (153*10+2)/5 + d - 1 = 306 + d - 1.
  y -= m <= 2;
  // A 400-year era always holds 146097 days, so the year of era (0..399) and the day of era fit in
  // unsigned.
  const std::int64_t era = FloorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 moves the count's zero to 1970-01-01.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Undoes DaysFromCivil: finds the era and the day within it, then the March-based year and day of
// year. mp 0..9 are March to December and 10..11 are January and February of the next year, hence
// the year + 1 when m <= 2.
void CivilFromDays(std::int64_t z, std::int64_t* y, unsigned* m, unsigned* d) {
  z += 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days counted within the era before dividing by 365, so the last day of a
  // 4-, 100- or 400-year cycle stays in its own year.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2);
}

// Steps *state by a fixed amount and scrambles the result, so one state yields a stream of
// well-mixed values; Walk keeps one such state per symbol in rng.
std::uint64_t SplitMix(std::uint64_t* state) {
  std::uint64_t z = (*state += 0x9E3779B97F4A7C15ULL);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// One scramble of x with its state thrown away: a stateless hash, used for the opening price and
// for each quote level.
std::uint64_t Mix(std::uint64_t x) {
  return SplitMix(&x);
}

// Hashes the name byte by byte, so the same name always gets the same seed and so the same walk.
std::uint64_t Fnv1a(const std::string& s) {
  std::uint64_t h = 0xCBF29CE484222325ULL;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001B3ULL;
  return h;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}
// ASCII ranges only, so the result does not depend on the C locale.
bool IsUpper(char c) {
  return c >= 'A' && c <= 'Z';
}
bool IsAlnum(char c) {
  return IsUpper(c) || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Calls fn(begin, end) for each comma-separated item with blanks trimmed;
// stops and returns false as soon as fn does.
template <typename Fn>
bool ForEachItem(const char* text, Fn fn) {
  const char* p = text;
  for (;;) {
    const char* end = std::strchr(p, ',');
    if (end == nullptr) end = p + std::strlen(p);
    const char* b = p;
    const char* e = end;
    while (b < e && IsBlank(*b)) ++b;
    while (e > b && IsBlank(e[-1])) --e;
    // An empty item still reaches fn, whether from an empty text or from a doubled or trailing
    // comma: "" makes one call with b == e.
    if (!fn(b, e)) return false;
    if (*end == '\0') return true;
    p = end + 1;
  }
}

// Accepts at most 31 characters: a non-empty run of up to 7 uppercase letters before the first
// dot, then a non-empty run of letters and digits. "SHSE.600000" passes; "shse.1", ".1", "SHSE."
// and "A.B.C" fail, the last because its second dot is not alphanumeric.
bool ValidSymbol(const char* b, const char* e) {
  const std::size_t len = static_cast<std::size_t>(e - b);
  const char* dot = static_cast<const char*>(std::memchr(b, '.', len));
  if (len > kMaxSymbol || dot == nullptr || dot == b || dot + 1 == e) return false;
  if (static_cast<std::size_t>(dot - b) > kMaxExchange) return false;
  if (!std::all_of(b, dot, IsUpper)) return false;
  return std::all_of(dot + 1, e, IsAlnum);
}

// Turns hundredths into units only for the JSON, so 1234 is written as 12.34 while the stored
// integers stay exact.
double Money(std::int64_t hundredths) {
  return static_cast<double>(hundredths) / 100.0;
}

// Writes the keys in a fixed order, since ordered_json keeps insertion order; quotes holds only
// the first levels entries.
Json TickObject(const Tick& t) {
  Json quotes = Json::array();
  for (int i = 0; i < t.levels; ++i) {
    const QuoteLevel& q = t.quotes[i];
    quotes.push_back(Json{{"bid_p", Money(q.bid_p)},
                          {"bid_v", q.bid_v},
                          {"ask_p", Money(q.ask_p)},
                          {"ask_v", q.ask_v}});
  }
  Json j;
  j["symbol"] = t.symbol;
  j["created_at"] = FormatTime(t.created_at);
  j["price"] = Money(t.price);
  j["open"] = Money(t.open);
  j["high"] = Money(t.high);
  j["low"] = Money(t.low);
  j["cum_volume"] = t.cum_volume;
  j["cum_amount"] = Money(t.cum_amount);
  j["cum_position"] = t.cum_position;
  j["last_amount"] = Money(t.last_amount);
  j["last_volume"] = t.last_volume;
  j["trade_type"] = t.trade_type;
  j["quotes"] = std::move(quotes);
  // The simulated clock stands for the local one, so a run stays repeatable.
  j["receive_local_time"] = FormatTime(t.created_at);
  return j;
}

// receive_local_time is the simulated time of the interval that closed the bar, which is at or
// after eob.
Json BarObject(const Bar& b) {
  Json j;
  j["symbol"] = b.symbol;
  j["eob"] = FormatTime(b.eob);
  j["bob"] = FormatTime(b.bob);
  j["open"] = Money(b.open);
  j["close"] = Money(b.close);
  j["high"] = Money(b.high);
  j["low"] = Money(b.low);
  j["volume"] = b.volume;
  j["amount"] = Money(b.amount);
  j["pre_close"] = Money(b.pre_close);
  j["position"] = b.position;
  j["frequency"] = b.frequency;
  j["receive_local_time"] = FormatTime(b.received);
  return j;
}

}  // namespace

// Worked out on each call from the calendar date and the 09:30:00 opening; every simulated time
// counts up from here in steps of kSecondsPerInterval.
SimTime FeedStart() {
  static constexpr SimTime kOpening = 9 * 3600 + 30 * 60;
  return DaysFromCivil(2026, 1, 5) * kSecondsPerDay + kOpening;
}

// Splits t into whole days and seconds of day by floor division, so secs stays in 0..86399 even
// for negative t. For example, FeedStart() + 3 comes out as 09:30:03 on the start date.
std::string FormatTime(SimTime t) {
  const std::int64_t days = FloorDiv(t, kSecondsPerDay);
  const std::int64_t secs = t - days * kSecondsPerDay;
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(days, &y, &m, &d);
  char text[40];
  int n = std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02lld:%02lld:%02lld+08:00",
                        static_cast<long long>(y), m, d, static_cast<long long>(secs / 3600),
                        static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
  return std::string(text, static_cast<std::size_t>(n));
}

bool ParseSymbols(const char* text, std::vector<std::string>* out) {
  if (out == nullptr) return ForEachItem(text, ValidSymbol);
  // Names gather in a local vector and are moved into *out only once every item has passed, which
  // is what leaves out untouched on failure.
  std::vector<std::string> names;
  bool ok = ForEachItem(text, [&](const char* b, const char* e) {
    if (!ValidSymbol(b, e)) return false;
    names.emplace_back(b, e);
    return true;
  });
  if (!ok) return false;
  *out = std::move(names);
  return true;
}

// "tick" and "1d" are matched exactly before the general "<n>s" form is tried; *bar_seconds is
// written only on success.
bool ParseFrequency(const char* text, std::int64_t* bar_seconds) {
  if (std::strcmp(text, "tick") == 0) {
    *bar_seconds = 0;
    return true;
  }
  if (std::strcmp(text, "1d") == 0) {
    *bar_seconds = kSecondsPerDay;
    return true;
  }
  const std::size_t len = std::strlen(text);
  // "<n>s": no sign, no leading zero, short enough that n cannot overflow.
  if (len < 2 || len > 6 || text[len - 1] != 's' || text[0] == '0') return false;
  std::int64_t n = 0;
  // Every character before the trailing s must be a digit: "60s" gives 60 and "6a0s" fails. With
  // at most five digits, n stays at or below 99999.
  for (std::size_t i = 0; i + 1 < len; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    n = n * 10 + (text[i] - '0');
  }
  // Rejects "86401s" to "99999s". "86400s" passes and builds the same bars as "1d", but it stays a
  // separate frequency string for Subscribe and Unsubscribe.
  if (n > kSecondsPerDay) return false;
  *bar_seconds = n;
  return true;
}

// Empty items are dropped rather than refused, so "" or " , " gives no fields, which SnapshotJson
// reads as every field.
std::vector<std::string> ParseFields(const char* text) {
  std::vector<std::string> fields;
  ForEachItem(text, [&](const char* b, const char* e) {
    if (b != e) fields.emplace_back(b, e);
    return true;
  });
  return fields;
}

const char* MessageType(const FeedEvent& event) {
  return event.is_bar ? "bar" : "tick";
}

// Overwrites *out with compact JSON of the tick or the bar, as is_bar selects; the other member is
// ignored.
void Serialize(const FeedEvent& event, std::string* out) {
  *out = event.is_bar ? BarObject(event.bar).dump() : TickObject(event.tick).dump();
}

// Always returns a JSON array with one element per tick in the given order, "[]" for no ticks.
std::string SnapshotJson(const std::vector<Tick>& ticks, const std::vector<std::string>& fields) {
  Json list = Json::array();
  for (const Tick& t : ticks) {
    Json full = TickObject(t);
    if (fields.empty()) {
      list.push_back(std::move(full));
      continue;
    }
    // Names the tick does not carry are left out rather than refused.
    Json some = Json::object();
    for (const std::string& f : fields) {
      auto it = full.find(f);
      // Only top-level keys match: "quotes" copies the whole book, and a name given twice is
      // written once.
      if (it != full.end()) some[f] = *it;
    }
    list.push_back(std::move(some));
  }
  return list.dump();
}

// Drops every symbol and subscription and rewinds the clock, so each walk starts again from its
// seed at FeedStart.
void Market::Reset() {
  symbols_.clear();
  subs_.clear();
  intervals_ = 0;
}

// A symbol first asked for after 1000 intervals is created from its seed and walked 1000 times, so
// it shows the same prices as if it had been followed from the start.
Market::SymbolState& Market::Symbol(const std::string& name) {
  auto it = symbols_.find(name);
  if (it == symbols_.end()) {
    SymbolState s{};
    s.seed = Fnv1a(name) ^ kWalkSeed;
    s.rng = s.seed;
    s.day = FloorDiv(FeedStart(), kSecondsPerDay);
    // Opening price of 500..9999 hundredths, taken from the seed.
    s.pre_close = 500 + static_cast<std::int64_t>(Mix(s.seed) % 9500);
    s.price = s.open = s.high = s.low = s.pre_close;
    // Stock exchanges carry no open interest.
    const bool stock = name.compare(0, 5, "SHSE.") == 0 || name.compare(0, 5, "SZSE.") == 0;
    s.has_position = !stock;
    // Open interest for other exchanges starts at 10000..99999, also taken from the seed.
    s.cum_position = stock ? 0 : 10000 + static_cast<std::int64_t>((s.seed >> 16) % 90000);
    it = symbols_.emplace(name, s).first;
  }
  // Catches up here on every lookup, so callers always see the state at the current interval.
  SymbolState& s = it->second;
  while (s.intervals < intervals_) Walk(s);
  return s;
}

// Takes one interval: first rolls the day if this interval's time has crossed midnight, then moves
// the price by -3..3 hundredths drawn from r. Volume and position come from other bits of the same
// r.
void Market::Walk(SymbolState& s) {
  ++s.intervals;
  // Worked rollover: midnight is 52200 s after 09:30:00, so interval 17400 is the first of the
  // next day. pre_close then takes the last price and the day's totals start again.
  const SimTime day = FloorDiv(FeedStart() + s.intervals * kSecondsPerInterval, kSecondsPerDay);
  if (day != s.day) {
    s.day = day;
    s.pre_close = s.price;
    s.traded = false;
    s.cum_volume = s.cum_amount = 0;
  }
  const std::uint64_t r = SplitMix(&s.rng);
  const std::int64_t move = static_cast<std::int64_t>(r % 7) - 3;
  s.price = std::max(kMinPrice, s.price + move);
  // The first trade of a day, the very first included, resets open, high and low to its price.
  if (!s.traded) {
    s.open = s.high = s.low = s.price;
    s.traded = true;
  }
  s.high = std::max(s.high, s.price);
  s.low = std::min(s.low, s.price);
  // Volume is a whole number of lots of 100 (100..5000); the amount is price times volume, still
  // in hundredths.
  s.last_volume = 100 * (1 + static_cast<std::int64_t>((r >> 16) % 50));
  s.last_amount = s.price * s.last_volume;
  s.cum_volume += s.last_volume;
  s.cum_amount += s.last_amount;
  // 1 for an up move, 2 for a down move, 0 when the price is unchanged.
  s.trade_type = move > 0 ? 1 : (move < 0 ? 2 : 0);
  if (s.has_position) {
    // Position drifts by -100..100 per interval and never goes below zero.
    const std::int64_t delta = static_cast<std::int64_t>((r >> 32) % 201) - 100;
    s.cum_position = std::max<std::int64_t>(0, s.cum_position + delta);
  }
}

// Copies the symbol's state into a Tick stamped with the time of the interval the symbol has
// walked to.
Tick Market::MakeTick(const std::string& name, const SymbolState& s) const {
  Tick t;
  t.symbol = name;
  t.created_at = FeedStart() + s.intervals * kSecondsPerInterval;
  t.price = s.price;
  t.open = s.open;
  t.high = s.high;
  t.low = s.low;
  t.cum_volume = s.cum_volume;
  t.cum_amount = s.cum_amount;
  t.cum_position = s.cum_position;
  t.last_amount = s.last_amount;
  t.last_volume = s.last_volume;
  t.trade_type = s.trade_type;
  t.levels = 0;
  // The book is a function of the symbol and the interval, so it needs no
  // state of its own and reads the same whenever it is looked at.
  for (int i = 0; i < kQuoteLevels && s.price - i > 0; ++i) {
    // Bids step down and asks step up one hundredth per level, starting from price and price + 1.
    // Each side's volume is 100..10000, and since the price never falls below kMinPrice, the loop
    // fills every level.
    const std::uint64_t h = Mix(s.seed ^ (static_cast<std::uint64_t>(s.intervals) << 8) ^
                                static_cast<std::uint64_t>(i));
    const bool open_book = s.intervals > 0;  // before the first interval nothing rests
    t.quotes[i] = QuoteLevel{
        s.price - i, open_book ? 100 * static_cast<std::int64_t>(1 + h % 100) : 0, s.price + 1 + i,
        open_book ? 100 * static_cast<std::int64_t>(1 + (h >> 32) % 100) : 0};
    t.levels = i + 1;
  }
  return t;
}

// Adds one subscription per (symbol, frequency) pair not already present; an existing pair keeps
// its bar in progress. A new one starts in the current period, with close and pre_close at the
// current price.
void Market::Subscribe(const std::vector<std::string>& symbols, const std::string& frequency,
                       std::int64_t bar_seconds, bool unsubscribe_previous) {
  if (unsubscribe_previous) subs_.clear();
  for (const std::string& name : symbols) {
    bool known = std::any_of(subs_.begin(), subs_.end(), [&](const Subscription& s) {
      return s.symbol == name && s.frequency == frequency;
    });
    if (known) continue;
    const SymbolState& s = Symbol(name);
    Subscription sub{};
    sub.symbol = name;
    sub.frequency = frequency;
    sub.bar_seconds = bar_seconds;
    sub.period = bar_seconds > 0 ? FloorDiv(Now(), bar_seconds) : 0;
    sub.close = sub.pre_close = s.price;
    sub.position = s.cum_position;
    subs_.push_back(std::move(sub));
  }
}

// Frequencies match by their exact string, so "86400s" does not remove a "1d" subscription.
void Market::Unsubscribe(const std::vector<std::string>& symbols, const std::string& frequency) {
  subs_.erase(std::remove_if(subs_.begin(), subs_.end(),
                             [&](const Subscription& s) {
                               if (s.frequency != frequency) return false;
                               return symbols.empty() || std::find(symbols.begin(), symbols.end(),
                                                                   s.symbol) != symbols.end();
                             }),
              subs_.end());
}

// Can create the symbol and walk it up to now, so it changes Market although it only returns data.
Tick Market::Snapshot(const std::string& symbol) {
  return MakeTick(symbol, Symbol(symbol));
}

// Moves the clock first, then steps each subscribed symbol one interval through Symbol.
// Subscriptions sharing a symbol see the same step, because the state is walked once per interval.
void Market::Advance(std::vector<FeedEvent>* events) {
  ++intervals_;
  const SimTime now = Now();
  for (Subscription& sub : subs_) {
    const SymbolState& s = Symbol(sub.symbol);
    if (sub.bar_seconds == 0) {
      events->push_back(FeedEvent{false, MakeTick(sub.symbol, s), Bar{}});
      continue;
    }
    // The trade at a boundary opens the next bar: a 60 s bar from 09:30:00
    // closes at the interval stamped 09:31:00, without that interval's trade.
    const std::int64_t period = FloorDiv(now, sub.bar_seconds);
    // For example, a subscription taken at 09:30:57 with 60 s bars gets, at 09:31:00, a bar for
    // 09:30 with no trades: has_data is still false, so the bar is flat at the subscription price
    // with volume 0.
    if (period != sub.period) {
      Bar bar;
      bar.symbol = sub.symbol;
      bar.frequency = sub.frequency;
      bar.bob = sub.period * sub.bar_seconds;
      bar.eob = bar.bob + sub.bar_seconds;
      bar.received = now;
      bar.close = sub.close;
      bar.open = sub.has_data ? sub.open : sub.close;
      bar.high = sub.has_data ? sub.high : sub.close;
      bar.low = sub.has_data ? sub.low : sub.close;
      bar.pre_close = sub.pre_close;
      bar.volume = sub.has_data ? sub.volume : 0;
      bar.amount = sub.has_data ? sub.amount : 0;
      bar.position = sub.position;
      events->push_back(FeedEvent{true, Tick{}, std::move(bar)});
      // The closed bar's close becomes the next bar's pre_close.
      sub.pre_close = sub.close;
      sub.period = period;
      sub.has_data = false;
    }
    // This interval's trade opens the new bar, or the first bar after subscribing.
    if (!sub.has_data) {
      sub.open = sub.high = sub.low = s.price;
      sub.volume = sub.amount = 0;
      sub.has_data = true;
    }
    sub.high = std::max(sub.high, s.price);
    sub.low = std::min(sub.low, s.price);
    sub.close = s.price;
    sub.volume += s.last_volume;
    sub.amount += s.last_amount;
    // Position is the latest value, not a sum over the bar.
    sub.position = s.cum_position;
  }
}

}  // namespace devadedav
