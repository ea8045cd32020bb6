// UTF-8 with replacement, as pure functions on byte ranges: the well-formed
// prefix, the runs between ill-formed subparts, and one sequence's extent.
// Each maximal subpart of an ill-formed sequence stands for one U+FFFD.
#pragma once

#include <cstddef>
#include <string_view>

#include "byte_words.h"

namespace kiv::ipc::utf8 {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

struct Sequence {
  std::size_t length;  // of the well-formed sequence, or of the maximal subpart
  bool well_formed;
};

constexpr bool is_continuation(unsigned byte) noexcept {
  return (byte & 0xC0) == 0x80;
}

// Inspects the sequence at the front of [p, p + n), n >= 1, with the
// explicit ranges of well-formed UTF-8 for each lead byte.
inline Sequence inspect_sequence(const unsigned char* p, std::size_t n) noexcept {
  const unsigned lead = p[0];
  if (lead < 0x80) return {1, true};
  if (lead < 0xC2 || lead > 0xF4) return {1, false};  // continuation bytes, overlong leads, above U+10FFFF
  unsigned lo = 0x80;                                 // the second byte's range; later bytes take 80..BF
  unsigned hi = 0xBF;
  if (lead == 0xE0) lo = 0xA0;  // overlong
  if (lead == 0xED) hi = 0x9F;  // surrogates
  if (lead == 0xF0) lo = 0x90;  // overlong
  if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  const std::size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  if (n < 2 || p[1] < lo || p[1] > hi) return {1, false};
  if (length == 2) return {2, true};
  if (n < 3 || !is_continuation(p[2])) return {2, false};
  if (length == 3) return {3, true};
  if (n < 4 || !is_continuation(p[3])) return {3, false};
  return {4, true};
}

// Length of the longest well-formed prefix of [p, p + n), one sequence at a time.
std::size_t scan_well_formed(const unsigned char* p, std::size_t n) noexcept;

// The same, with a shortcut inline for most names: the rule that each byte
// below 0x80 is a sequence of its own makes a short ASCII name well-formed
// whole, which two word loads tell (utf8_test's WellFormedPrefix compares the
// two). Against the scan alone (callgrind, -O3 / -O2): send("alpha") takes 49 /
// 47 fewer instructions, about 15%; a short non-ASCII name 8 to 11 more.
inline std::size_t well_formed_prefix(std::string_view bytes) noexcept {
  if (bytes.size() < bytes::kShort && bytes::short_is_ascii(bytes.data(), bytes.size())) return bytes.size();
  return scan_well_formed(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

// A well-formed run followed by the ill-formed subpart that ends it (0 when
// the run reaches the end of the input).
struct Run {
  std::size_t well_formed;
  std::size_t ill_formed;
};
Run next_run(std::string_view bytes) noexcept;

}  // namespace kiv::ipc::utf8
