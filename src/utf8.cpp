#include "utf8.h"

#include <bit>
#include <cstdint>

namespace kiv::ipc::utf8 {
namespace {

using bytes::load;

// Loop: all 64 bytes below 0x80, from one OR of eight words.
bool is_ascii64(const unsigned char* p) noexcept {
  const std::uint64_t any = load<std::uint64_t>(p) | load<std::uint64_t>(p + 8) | load<std::uint64_t>(p + 16) |
                            load<std::uint64_t>(p + 24) | load<std::uint64_t>(p + 32) | load<std::uint64_t>(p + 40) |
                            load<std::uint64_t>(p + 48) | load<std::uint64_t>(p + 56);
  return (any & bytes::kHighBits) == 0;
}

// Two three-byte sequences in one word, when neither lead is E0 or ED (whose
// second bytes have narrower ranges): the bulk of CJK and symbol text.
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
