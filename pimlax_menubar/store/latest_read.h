#pragma once

#include <cstdint>

namespace store {

// "The latest read wins" for one kind of read: a read takes a token when it begins, and its result
// applies only while that token is still the latest, that is while no newer read of the kind has
// begun and nothing has made the reads before it stale. `Kind` keeps one kind's tokens from being
// checked against another's.
template <class Kind>
class LatestRead {
 public:
  // Which read a result comes from; also kept to tell what a shown value was read at.
  class Token {
   public:
    // From a count carried outside the store (the bench's calls); the store's own come from
    // begin() and latest().
    explicit constexpr Token(std::int64_t count) : count_(count) {}
    constexpr std::int64_t count() const { return count_; }
    friend constexpr bool operator==(Token, Token) = default;

   private:
    std::int64_t count_;
  };

  // Begins a read: the results of those begun before it no longer apply.
  Token begin() { return Token(++latest_); }
  // Makes the results of every read begun so far stale, as a change they did not see does.
  void outdate() { ++latest_; }
  // The token of a read that waits for nothing newer: its result applies until the next begin or
  // outdate, as do those of other reads that took the same token.
  Token latest() const { return Token(latest_); }
  bool applies(Token token) const { return token.count() == latest_; }

 private:
  std::int64_t latest_ = 0;
};

}  // namespace store
