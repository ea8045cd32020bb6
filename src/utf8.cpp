#include "utf8.h"

#include <bit>
#include <cstdint>

namespace kiv::ipc::utf8 {
namespace {

using bytes::load;

// Loop: all 64 bytes below 0x80, from one OR of eight words; kHighBits then
// tests bit 7 of each of its bytes, the bit every non-ASCII byte has:
//   byte of the OR:  7        6        5        4        3        2        1        0
//   kHighBits:       1....... 1....... 1....... 1....... 1....... 1....... 1....... 1.......
// Against the 16-byte test alone (callgrind, send, -O3 and -O2): 0.43 instructions
// a byte of a 1 MiB ASCII name instead of 0.68; 1357 instead of 1598 for 1 KiB (-O3).
bool is_ascii64(const unsigned char* p) noexcept {
  const std::uint64_t any = load<std::uint64_t>(p) | load<std::uint64_t>(p + 8) | load<std::uint64_t>(p + 16) |
                            load<std::uint64_t>(p + 24) | load<std::uint64_t>(p + 32) | load<std::uint64_t>(p + 40) |
                            load<std::uint64_t>(p + 48) | load<std::uint64_t>(p + 56);
  return (any & bytes::kHighBits) == 0;
}

// Two three-byte sequences in one word, when neither lead is E0 or ED (whose
// second bytes have narrower ranges): the bulk of CJK and symbol text. The
// word holds p[0] lowest; bytes 6 and 7 are loaded, not tested:
//   byte of w:  7   6   5        4        3        2        1        0
//   form:       -   -   10xxxxxx 10xxxxxx 1110xxxx 10xxxxxx 10xxxxxx 1110xxxx
//   mask:       00  00  C0       C0       F0       C0       C0       F0
//   wanted:     00  00  80       80       E0       80       80       E0
//   nibbles:    00  00  00       00       0F       00       00       0F   a lead's low nibble: 0 is E0, D is ED
// The nibble tests are word_holds' zero test, on two fields. Against one
// inspect_sequence each (callgrind, send, -O3 and -O2): 4.0 instructions a byte
// of a 1 MiB name of U+20AC instead of 17.5.
bool two_plain_three_byte(const unsigned char* p) noexcept {
  std::uint64_t w = load<std::uint64_t>(p);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);  // lead byte lowest
  if ((w & 0x0000C0C0F0C0C0F0ULL) != 0x00008080E08080E0ULL) return false;
  const std::uint64_t nibbles = w & 0x0F00000FULL;
  const std::uint64_t e0 = (nibbles - 0x01000001ULL) & ~nibbles & 0x80000080ULL;
  const std::uint64_t ed_x = nibbles ^ 0x0D00000DULL;
  const std::uint64_t ed = (ed_x - 0x01000001ULL) & ~ed_x & 0x80000080ULL;
  return (e0 | ed) == 0;
}

}  // namespace

std::size_t scan_well_formed(const unsigned char* p, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {  // ASCII, in words while it lasts
      while (i + 64 <= n && is_ascii64(p + i)) i += 64;
      while (i + 16 <= n && bytes::is_ascii16(p + i)) i += 16;
      while (i < n && p[i] < 0x80) ++i;
      continue;
    }
    while (i + 8 <= n && two_plain_three_byte(p + i)) i += 6;
    const Sequence sequence = inspect_sequence(p + i, n - i);
    if (!sequence.well_formed) return i;
    i += sequence.length;
  }
  return n;
}

Run next_run(std::string_view bytes) noexcept {
  const std::size_t well_formed = well_formed_prefix(bytes);
  if (well_formed == bytes.size()) return {well_formed, 0};
  const auto* rest = reinterpret_cast<const unsigned char*>(bytes.data()) + well_formed;
  return {well_formed, inspect_sequence(rest, bytes.size() - well_formed).length};
}

}  // namespace kiv::ipc::utf8
