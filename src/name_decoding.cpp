#include "name_decoding.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "diagnostics.h"

namespace kiv::ipc {
namespace {

using bytes::is_ascii16;
using utf8::inspect_sequence;
using utf8::kReplacementCharacter;
using utf8::Sequence;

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
