// Word-at-a-time byte helpers for the short texts of a trace line: whole-word
// loads and stores, the ASCII and line-feed tests, short copies. Each one
// answers exactly what the plain byte loop beside its name would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace kiv::ipc::bytes {

// short_words and the short_* tests take fewer bytes than this; copy_short moves up to this many in words.
inline constexpr std::size_t kShort = 16;
inline constexpr std::uint64_t kLowBits = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

template <typename Word>
inline Word load(const void* p) noexcept {
  Word word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

template <typename Word>
inline void store(void* p, Word word) noexcept {
  std::memcpy(p, &word, sizeof word);
}

// Loop: any byte of the word equal to `byte`. The zero-byte test on word ^ byte
// may misflag a byte above a real match, never a word without one.
constexpr bool word_holds(std::uint64_t word, unsigned char byte) noexcept {
  const std::uint64_t x = word ^ (kLowBits * byte);
  return ((x - kLowBits) & ~x & kHighBits) != 0;
}

// Loop: all 16 bytes below 0x80.
inline bool is_ascii16(const void* p) noexcept {
  const auto* b = static_cast<const unsigned char*>(p);
  return ((load<std::uint64_t>(b) | load<std::uint64_t>(b + 8)) & kHighBits) == 0;
}

// Every byte of p[0, n), n < kShort, by overlapping loads: two words from 8
// bytes on, one below that, padded with zeros. A test for a nonzero byte
// value then needs no loop.
struct ShortWords {
  std::uint64_t first;
  std::uint64_t second;     // == first below 8 bytes
  bool second_is_distinct;  // from 8 bytes on: `second` holds bytes `first` lacks
};
inline ShortWords short_words(const char* p, std::size_t n) noexcept {
  if (n >= 8) return {load<std::uint64_t>(p), load<std::uint64_t>(p + n - 8), true};
  std::uint64_t word = 0;
  if (n >= 4) {
    word = load<std::uint32_t>(p) | std::uint64_t{load<std::uint32_t>(p + n - 4)} << 32;
  } else if (n != 0) {
    const auto* b = reinterpret_cast<const unsigned char*>(p);
    word = b[0] | std::uint64_t{b[n / 2]} << 8 | std::uint64_t{b[n - 1]} << 16;  // all of 1 to 3 bytes
  }
  return {word, word, false};
}

// Loop: all bytes below 0x80.
constexpr bool all_ascii(ShortWords words) noexcept {
  return ((words.first | words.second) & kHighBits) == 0;
}
// Loop: any byte equal to `byte`, which is not zero.
constexpr bool any_equal(ShortWords words, unsigned char byte) noexcept {
  return word_holds(words.first, byte) || (words.second_is_distinct && word_holds(words.second, byte));
}

// Loop: all of p[0, n), n < kShort, below 0x80.
inline bool short_is_ascii(const char* p, std::size_t n) noexcept {
  return all_ascii(short_words(p, n));
}
// Loop: a line feed in p[0, n), n < kShort. Against memchr (callgrind, -O3 /
// -O2): 6 / 8 fewer instructions per send("alpha"), 9 / 8 per recv.
inline bool short_holds_line_feed(const char* p, std::size_t n) noexcept {
  return any_equal(short_words(p, n), '\n');
}

// memcpy, with overlapping word moves up to kShort bytes instead of a call.
// Against memcpy alone (callgrind, -O3 / -O2): 8 / 12 fewer instructions per
// send("alpha"), 14 / 14 per recv.
inline void copy_short(char* to, const char* from, std::size_t n) noexcept {
  if (n > kShort) {
    std::memcpy(to, from, n);
  } else if (n >= 8) {
    const auto head = load<std::uint64_t>(from);
    const auto tail = load<std::uint64_t>(from + n - 8);
    store(to, head);
    store(to + n - 8, tail);
  } else if (n >= 4) {
    const auto head = load<std::uint32_t>(from);
    const auto tail = load<std::uint32_t>(from + n - 4);
    store(to, head);
    store(to + n - 4, tail);
  } else if (n != 0) {
    const char first = from[0];
    const char middle = from[n / 2];
    const char last = from[n - 1];
    to[0] = first;
    to[n / 2] = middle;
    to[n - 1] = last;
  }
}

}  // namespace kiv::ipc::bytes
