#include "name_decoding.h"

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "diagnostics.h"

namespace kiv::ipc {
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

namespace {

struct Grown {
  char* data;
  std::size_t capacity;
};

// Doubling keeps the total copying linear in the name's length.
[[gnu::noinline]] Grown grow(char* data, std::size_t capacity, std::size_t needed) noexcept {
  const std::size_t grown = capacity * 2 > needed ? capacity * 2 : needed;
  char* bigger = static_cast<char*>(std::realloc(data, grown));
  if (bigger == nullptr) die_allocation_failed(grown);
  return {bigger, grown};
}

// The copy being written. Its fields never have their address taken, so they
// stay in registers even though the bytes are stored through a char pointer.
class Output {
 public:
  Output(char* data, std::size_t capacity) noexcept : data_(data), capacity_(capacity) {}

  void reserve(std::size_t more) noexcept {
    if (more > capacity_ - size_) [[unlikely]] {
      const Grown grown = grow(data_, capacity_, size_ + more);
      data_ = grown.data;
      capacity_ = grown.capacity;
    }
  }
  char* end() const noexcept { return data_ + size_; }
  void advance(std::size_t n) noexcept { size_ += n; }
  char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  std::size_t room() const noexcept { return capacity_ - size_; }

 private:
  char* data_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

constexpr std::size_t kStepOverrun = 16;  // bytes a step starting in a stretch may add past it

// Decodes the sequence at p[i], appends it or its replacement, and returns
// where the next one starts. `kReserve` unless the room is known to suffice.
template <bool kReserve>
[[gnu::always_inline]] inline std::size_t decode_step(const unsigned char* p, std::size_t i, std::size_t n,
                                                      std::size_t block_limit, Output& out) noexcept {
  const unsigned char byte = p[i];
  if (byte < 0x80) {
    // A block of ASCII where a run looks likely; a single byte otherwise.
    // Unchecked steps stop before the last byte, so p[i + 1] is there to test first.
    const bool run_likely = kReserve ? i + 1 < n && p[i + 1] < 0x80 : p[i + 1] < 0x80;
    if (run_likely && i < block_limit && is_ascii16(p + i)) {  // i + 16 <= n
      if constexpr (kReserve) out.reserve(16);
      std::memcpy(out.end(), p + i, 16);
      out.advance(16);
      return i + 16;
    }
    if constexpr (kReserve) out.reserve(1);
    *out.end() = static_cast<char>(byte);
    out.advance(1);
    return i + 1;
  }
  const Sequence sequence = byte < 0xC2 || byte > 0xF4 ? Sequence{1, false} : inspect_sequence(p + i, n - i);
  if (sequence.well_formed) {
    if constexpr (kReserve) out.reserve(sequence.length);
    for (std::size_t k = 0; k < sequence.length; ++k) out.end()[k] = static_cast<char>(p[i + k]);
    out.advance(sequence.length);
  } else {
    if constexpr (kReserve) {
      out.reserve(kReplacementCharacter.size());
      std::memcpy(out.end(), kReplacementCharacter.data(), kReplacementCharacter.size());
    } else {
      std::memcpy(out.end(), "\xEF\xBF\xBD", 4);  // one store; the slack covers the fourth byte
    }
    out.advance(kReplacementCharacter.size());
  }
  return i + sequence.length;
}

}  // namespace

DecodedName::Copy DecodedName::decode_copy(std::string_view raw, std::size_t well_formed) noexcept {
  // First sized for the input; replacements can make the text longer.
  char* first = static_cast<char*>(std::malloc(raw.size()));
  if (first == nullptr) die_allocation_failed(raw.size());
  Output out(first, raw.size());
  std::memcpy(out.end(), raw.data(), well_formed);
  out.advance(well_formed);
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t n = raw.size();
  std::size_t i = well_formed;
  const std::size_t block_limit = n >= 16 ? n - 15 : 0;  // a 16-byte block fits below it
  while (i < n) {
    // Each input byte adds at most 3 bytes (a lone byte becomes U+FFFD), and
    // a last step may reach 15 bytes past the stretch: where the room covers
    // that, decode without checks; elsewhere reserve exactly, so that the copy
    // grows only when the text really outgrows it.
    const std::size_t room = out.room();
    if (room < kStepOverrun + 3) {
      i = decode_step<true>(p, i, n, block_limit, out);
      continue;
    }
    const std::size_t stretch = (room - kStepOverrun) / 3;
    const std::size_t stretch_end = n - 1 - i < stretch ? n - 1 : i + stretch;
    if (stretch_end <= i) {  // only the last byte is left
      i = decode_step<true>(p, i, n, block_limit, out);
      continue;
    }
    while (i < stretch_end) i = decode_step<false>(p, i, n, block_limit, out);
  }
  return {out.data(), out.size()};
}

}  // namespace kiv::ipc
