// The word-at-a-time helpers against the plain byte loops they stand for,
// over every length they take, every position of the byte that changes the
// answer, and every alignment of the input within a word.
#include "byte_words.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

namespace kiv::ipc::bytes {
namespace {

bool loop_is_ascii(const char* p, std::size_t n) {
  return std::all_of(p, p + n, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}
bool loop_holds(const char* p, std::size_t n, char byte) {
  return std::find(p, p + n, byte) != p + n;
}

// Bytes next to the boundaries the word tests rely on.
constexpr std::array<unsigned char, 9> kProbes = {0x00, 0x01, 0x09, 0x0A, 0x0B, 0x7F, 0x80, 0x8A, 0xFF};

// Runs `check(p, n)` on every short input made of `fill` with one probe byte
// placed anywhere, at every alignment; stops at the first failure.
template <typename Check>
testing::AssertionResult on_every_short_input(char fill, Check check) {
  alignas(16) char storage[kShort + 16 + 8];
  for (std::size_t misalignment = 0; misalignment < 8; ++misalignment) {
    char* const p = storage + misalignment;
    for (std::size_t n = 0; n < kShort; ++n) {
      for (unsigned char probe : kProbes) {
        for (std::size_t at = 0; at < n; ++at) {
          std::memset(storage, '\x8A', sizeof storage);  // neither ASCII nor a line feed outside the input
          std::memset(p, fill, n);
          p[at] = static_cast<char>(probe);
          if (!check(p, n)) {
            return testing::AssertionFailure()
                   << n << " bytes, byte " << int{probe} << " at " << at << ", misaligned by " << misalignment;
          }
        }
      }
      std::memset(storage, '\n', sizeof storage);  // line feeds outside the input must not count
      std::memset(p, fill, n);
      if (!check(p, n)) return testing::AssertionFailure() << n << " bytes of fill only";
    }
  }
  return testing::AssertionSuccess();
}

TEST(ShortWords, AsciiTestMatchesTheLoop) {
  for (char fill : {'a', '\x7F'}) {
    EXPECT_TRUE(on_every_short_input(fill, [](const char* p, std::size_t n) {
      return short_is_ascii(p, n) == loop_is_ascii(p, n) && all_ascii(short_words(p, n)) == loop_is_ascii(p, n);
    }));
  }
}

TEST(ShortWords, LineFeedTestMatchesTheLoop) {
  // A fill of 0x0B sits just above the line feed, where a borrow could misflag.
  for (char fill : {'a', '\x0B', '\x00', '\xFF'}) {
    EXPECT_TRUE(on_every_short_input(
        fill, [](const char* p, std::size_t n) { return short_holds_line_feed(p, n) == loop_holds(p, n, '\n'); }));
  }
}

TEST(WordHolds, MatchesTheLoopForEveryByteAtEveryPosition) {
  for (int byte = 1; byte < 256; ++byte) {
    for (unsigned char probe : kProbes) {
      for (std::size_t at = 0; at < 8; ++at) {
        // The wanted byte's neighbours: itself plus one, the case where a borrow goes wrong.
        const auto next = static_cast<unsigned char>(byte + 1);
        unsigned char bytes[8];
        std::memset(bytes, next, sizeof bytes);
        bytes[at] = probe;
        const bool expected = loop_holds(reinterpret_cast<const char*>(bytes), 8, static_cast<char>(byte));
        ASSERT_EQ(word_holds(load<std::uint64_t>(bytes), static_cast<unsigned char>(byte)), expected)
            << "byte " << byte << ", probe " << int{probe} << " at " << at;
      }
    }
  }
}

TEST(IsAscii16, MatchesTheLoopForAHighBitAtEachPosition) {
  alignas(16) char storage[32];
  for (std::size_t misalignment = 0; misalignment < 16; ++misalignment) {
    char* const p = storage + misalignment;
    std::memset(p, 'a', 16);
    ASSERT_TRUE(is_ascii16(p));
    for (std::size_t at = 0; at < 16; ++at) {
      p[at] = '\x80';
      ASSERT_FALSE(is_ascii16(p)) << "high bit at " << at << ", misaligned by " << misalignment;
      p[at] = 'a';
    }
  }
}

TEST(CopyShort, CopiesExactlyTheBytesAndNothingAround) {
  constexpr std::size_t kGuard = 16;
  for (std::size_t n = 0; n <= 40; ++n) {
    for (std::size_t misalignment = 0; misalignment < 8; ++misalignment) {
      std::string from(n + misalignment, '\0');
      for (std::size_t i = 0; i < from.size(); ++i) from[i] = static_cast<char>('A' + i % 26);
      std::string to(n + 2 * kGuard, '#');
      copy_short(to.data() + kGuard, from.data() + misalignment, n);
      const std::string expected = std::string(kGuard, '#') + from.substr(misalignment) + std::string(kGuard, '#');
      ASSERT_EQ(to, expected) << n << " bytes, misaligned by " << misalignment;
    }
  }
}

}  // namespace
}  // namespace kiv::ipc::bytes
