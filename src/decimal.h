// A decimal number as a piece of a trace line, formatted straight into its
// place in the line buffer: two digits at a time from a table, no stack copy.
// Kept against std::to_chars, which needs no C++ library at run time either:
// to_chars takes 45 instructions for 128 and 250 where copy_to takes 23, 112
// against 66-77 for 1048576 and 296 against 210 for 2^64 - 2 (callgrind, each
// formatter alone in a loop, -O3 and -O2, g++ 12), and it leaves the length
// to be found apart, which the line's shortcut needs before it copies.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "piece.h"

namespace kiv::ipc {

class Decimal {
 public:
  explicit Decimal(std::uint64_t value) noexcept : magnitude_(value), digits_(digit_count(value)), negative_(false) {}
  explicit Decimal(std::int32_t value) noexcept
      : magnitude_(value < 0 ? 0 - static_cast<std::uint64_t>(value) : static_cast<std::uint64_t>(value)),
        digits_(digit_count(magnitude_)),
        negative_(value < 0) {}

  std::size_t size() const noexcept { return digits_ + (negative_ ? 1 : 0); }

  // Writes size() bytes at `to`; returns their end.
  char* copy_to(char* to) const noexcept {
    if (negative_) *to++ = '-';
    char* const end = to + digits_;
    // Counts and timeouts are mostly small. Against one 64-bit loop for all, instructions
    // per call (callgrind, bench/instruction_probe --number, -O3 / -O2):
    if (magnitude_ < 10000) {  // no loop: 7 / 11 fewer for send's 128, 10 / 21 for recv's 250
      write_backwards<1>(end, static_cast<std::uint32_t>(magnitude_));
    } else if (magnitude_ >> 32 == 0) {  // 32-bit division: 29 / 16 fewer for 1048576, 41 / 21 for 2000000000
      write_backwards<4>(end, static_cast<std::uint32_t>(magnitude_));
    } else {
      write_backwards<9>(end, magnitude_);
    }
    return end;
  }

  // For the piece rules, which take bytes: formatted into `scratch`.
  Piece piece(char (&scratch)[kPieceScratch]) const noexcept {
    static_assert(kPieceScratch >= 21, "a minus sign or 20 digits");
    return {std::string_view(scratch, static_cast<std::size_t>(copy_to(scratch) - scratch)), false};
  }

 private:
  // Against dividing by 10 digit by digit, instructions per send (callgrind,
  // -O3 / -O2): 8 / 9 fewer for 128, 30 / 32 for 7 digits, 125 / 123 for 20.
  static std::uint32_t digit_count(std::uint64_t value) noexcept {
    if (value < 100) return value < 10 ? 1 : 2;
    if (value < 10000) return value < 1000 ? 3 : 4;
    // The digit count from the bit length, the integer log base 10 of Sean
    // Eron Anderson's "Bit Twiddling Hacks": floor(log10(2) * bits) from
    // 1233 / 4096 is the count or one less, and one comparison decides;
    // `| 1` changes no count, as powers of ten are even.
    static constexpr std::array<std::uint64_t, 20> kPowersOfTen = [] {
      std::array<std::uint64_t, 20> powers{};
      std::uint64_t power = 1;
      for (std::uint64_t& entry : powers) {
        entry = power;
        power *= 10;  // wraps once, after 10^19, which is never stored
      }
      return powers;
    }();
    const std::uint64_t v = value | 1;
    const auto bits = static_cast<std::uint32_t>(64 - std::countl_zero(v));
    const std::uint32_t estimate = bits * 1233 >> 12;
    return estimate + (v >= kPowersOfTen[estimate] ? 1 : 0);
  }

  // The digits of `rest`, two at a time, ending just before `at`: at most
  // kPairs pairs come before the last one or two digits. The pair table is
  // the trick of Andrei Alexandrescu's "Three Optimization Tips for C++"
  // (2012): half the divisions of a digit at a time. Against a division by
  // 10 per digit, instructions per send (callgrind, -O3 / -O2): 24 / 28 fewer
  // for 128, 57 / 48 for 7 digits, 183 / 96 for 20.
  template <int kPairs, typename Unsigned>
  static void write_backwards(char* at, Unsigned rest) noexcept {
    for (int pair = 0; pair < kPairs && rest >= 100; ++pair) {
      const Unsigned quotient = rest / 100;
      at -= 2;
      copy_pair(at, rest - quotient * 100);
      rest = quotient;
    }
    if (rest >= 10) {
      copy_pair(at - 2, rest);
    } else {
      at[-1] = static_cast<char>('0' + rest);
    }
  }

  static void copy_pair(char* to, std::uint64_t pair) noexcept {
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    to[0] = kPairs[2 * pair];
    to[1] = kPairs[2 * pair + 1];
  }

  std::uint64_t magnitude_;
  std::uint32_t digits_;
  bool negative_;
};

}  // namespace kiv::ipc
