#include "utf8.h"

#include <bit>
#include <cstdint>

#include "byte_words.h"

namespace kiv::ipc::utf8 {
namespace {

using bytes::is_ascii16;
using bytes::kHighBits;

std::uint64_t load64(const unsigned char* p) noexcept {
  return bytes::load<std::uint64_t>(p);
}

constexpr std::size_t kAsciiBlock = 512;

// The OR of 256 aligned bytes: a fixed-size loop that the compiler turns into
// vector code on any target, folding each aligned load into its OR.
std::uint64_t or_of_256(const unsigned char* aligned) noexcept {
  const auto* p = static_cast<const unsigned char*>(__builtin_assume_aligned(aligned, 16));
  std::uint64_t any = 0;
  for (std::size_t k = 0; k < 256; k += 8) any |= load64(p + k);
  return any;
}

bool is_ascii_block(const unsigned char* aligned) noexcept {
  return ((or_of_256(aligned) | or_of_256(aligned + 256)) & kHighBits) == 0;
}

// Skips ASCII from p[i], which is ASCII: 16 bytes, then aligned blocks, then
// 16 bytes at a time; returns the index of the first byte it did not check.
std::size_t skip_ascii(const unsigned char* p, std::size_t i, std::size_t n) noexcept {
  if (i + 16 + kAsciiBlock <= n && is_ascii16(p + i)) {
    i += 16 - (reinterpret_cast<std::uintptr_t>(p + i) & 15);  // the next 16-byte boundary
    while (i + kAsciiBlock <= n && is_ascii_block(p + i)) i += kAsciiBlock;
  }
  while (i + 16 <= n && is_ascii16(p + i)) i += 16;
  return i;
}

// Two three-byte sequences in one word, when neither lead is E0 or ED (whose
// second bytes have narrower ranges): the bulk of CJK and symbol text.
inline bool two_plain_three_byte(const unsigned char* p) noexcept {
  std::uint64_t w = load64(p);
  if constexpr (std::endian::native == std::endian::big) w = __builtin_bswap64(w);  // lead byte lowest
  if ((w & 0x0000C0C0F0C0C0F0ULL) != 0x00008080E08080E0ULL) return false;
  const std::uint64_t nibbles = w & 0x0F00000FULL;
  const std::uint64_t e0 = (nibbles - 0x01000001ULL) & ~nibbles & 0x80000080ULL;
  const std::uint64_t ed_x = nibbles ^ 0x0D00000DULL;
  const std::uint64_t ed = (ed_x - 0x01000001ULL) & ~ed_x & 0x80000080ULL;
  return (e0 | ed) == 0;
}

}  // namespace

std::size_t well_formed_prefix(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  if (n < bytes::kShort && bytes::short_is_ascii(bytes.data(), n)) return n;
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      i = skip_ascii(p, i, n);
      if (i + 16 > n && n >= 16 && is_ascii16(p + n - 16)) return n;
      while (i < n && p[i] < 0x80) ++i;
      continue;
    }
    while (i + 14 <= n && two_plain_three_byte(p + i) && two_plain_three_byte(p + i + 6)) i += 12;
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
