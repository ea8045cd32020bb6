#include "name_decoding.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "diagnostics.h"

namespace kiv::ipc {
namespace {

constexpr std::size_t kAsciiBlock = 16;

// True when the 16 bytes at p are all below 0x80; the compiler turns this
// into word or vector loads.
inline bool is_ascii_block(const unsigned char* p) noexcept {
  std::uint64_t lo;
  std::uint64_t hi;
  std::memcpy(&lo, p, sizeof lo);
  std::memcpy(&hi, p + sizeof lo, sizeof hi);
  return ((lo | hi) & 0x8080808080808080ULL) == 0;
}

struct Sequence {
  std::size_t length;  // of the well-formed sequence, or of the maximal subpart
  bool well_formed;
};

// Inspects the sequence at the front of [p, p + n), n >= 1.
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

}  // namespace

std::size_t well_formed_prefix(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      while (i + kAsciiBlock <= n && is_ascii_block(p + i)) i += kAsciiBlock;
      while (i < n && p[i] < 0x80) ++i;
      continue;
    }
    const Sequence sequence = inspect_sequence(p + i, n - i);
    if (!sequence.well_formed) return i;
    i += sequence.length;
  }
  return n;
}

std::size_t maximal_subpart(std::string_view bytes) noexcept {
  return inspect_sequence(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()).length;
}

Run next_run(std::string_view bytes) noexcept {
  const std::size_t well_formed = well_formed_prefix(bytes);
  if (well_formed == bytes.size()) return {well_formed, 0};
  return {well_formed, maximal_subpart({bytes.data() + well_formed, bytes.size() - well_formed})};
}

DecodedName::DecodedName(std::string_view raw) noexcept {
  std::size_t well_formed = well_formed_prefix(raw);
  if (well_formed == raw.size()) {
    text_ = raw;
    return;
  }
  // First sized for the input; replacements can make the text longer.
  capacity_ = raw.size();
  copy_ = static_cast<char*>(std::malloc(capacity_));
  if (copy_ == nullptr) die_allocation_failed(capacity_);
  for (;;) {
    append({raw.data(), well_formed});
    raw.remove_prefix(well_formed);
    if (raw.empty()) break;
    append(kReplacementCharacter);
    raw.remove_prefix(maximal_subpart(raw));
    well_formed = well_formed_prefix(raw);
  }
  text_ = {copy_, size_};
}

DecodedName::~DecodedName() { std::free(copy_); }

void DecodedName::append(std::string_view bytes) noexcept {
  if (bytes.size() > capacity_ - size_) {
    // Doubling keeps the total copying linear in the name's length.
    const std::size_t needed = size_ + bytes.size();
    const std::size_t grown = capacity_ * 2 > needed ? capacity_ * 2 : needed;
    char* bigger = static_cast<char*>(std::realloc(copy_, grown));
    if (bigger == nullptr) die_allocation_failed(grown);
    copy_ = bigger;
    capacity_ = grown;
  }
  if (!bytes.empty()) std::memcpy(copy_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

}  // namespace kiv::ipc
