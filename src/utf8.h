// UTF-8 with replacement, as pure functions on byte ranges: the well-formed
// prefix, the runs between ill-formed subparts, and one sequence's extent.
// Each maximal subpart of an ill-formed sequence stands for one U+FFFD.
#pragma once

#include <cstddef>
#include <string_view>

namespace kiv::ipc::utf8 {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Length of the longest prefix of `bytes` that is well-formed UTF-8.
std::size_t well_formed_prefix(std::string_view bytes) noexcept;

// A well-formed run followed by the ill-formed subpart that ends it (0 when
// the run reaches the end of the input).
struct Run {
  std::size_t well_formed;
  std::size_t ill_formed;
};
Run next_run(std::string_view bytes) noexcept;

struct Sequence {
  std::size_t length;  // of the well-formed sequence, or of the maximal subpart
  bool well_formed;
};

// Inspects the sequence at the front of [p, p + n), n >= 1, with the
// explicit ranges of well-formed UTF-8 for each lead byte.
inline Sequence inspect_sequence(const unsigned char* p, std::size_t n) noexcept {
  const unsigned lead = p[0];
  if (lead < 0x80) return {1, true};
  std::size_t continuation_bytes;
  unsigned lo = 0x80;
  unsigned hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    continuation_bytes = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    continuation_bytes = 2;
    if (lead == 0xE0) lo = 0xA0;  // overlong
    if (lead == 0xED) hi = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    continuation_bytes = 3;
    if (lead == 0xF0) lo = 0x90;  // overlong
    if (lead == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return {1, false};  // 80..C1, F5..FF never start a sequence
  }
  for (std::size_t i = 1; i <= continuation_bytes; ++i) {
    if (i >= n || p[i] < lo || p[i] > hi) return {i, false};
    lo = 0x80;
    hi = 0xBF;
  }
  return {continuation_bytes + 1, true};
}

}  // namespace kiv::ipc::utf8
