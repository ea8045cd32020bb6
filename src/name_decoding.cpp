#include "name_decoding.h"

#include <cstdlib>
#include <cstring>

#include "diagnostics.h"
#include "errno_kept.h"

namespace kiv::ipc {
namespace {

using utf8::kReplacementCharacter;

// A sequence adds at most 3 bytes for each byte it takes: a lone byte
// becomes U+FFFD, and a well-formed sequence is copied as it is.
constexpr std::size_t kMostBytesPerByte = 3;
constexpr std::size_t kLongestSequence = 4;

// The copy being written; doubling its capacity keeps the total copying
// linear in the name's length.
class GrowingCopy {
 public:
  explicit GrowingCopy(std::size_t capacity) noexcept
      : data_(static_cast<char*>(std::malloc(capacity))), capacity_(capacity) {
    if (data_ == nullptr) die_allocation_failed(capacity);
  }

  std::size_t room() const noexcept { return capacity_ - size_; }
  void reserve(std::size_t n) noexcept {
    if (n <= room()) return;
    capacity_ = capacity_ * 2 > size_ + n ? capacity_ * 2 : size_ + n;
    data_ = grow(data_, capacity_);
  }
  // Room for the bytes has been made.
  void append(const void* bytes, std::size_t n) noexcept {
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
  }
  void append(unsigned char byte) noexcept { data_[size_++] = static_cast<char>(byte); }

  char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

 private:
  static char* grow(char* data, std::size_t capacity) noexcept {
    char* grown = static_cast<char*>(std::realloc(data, capacity));
    if (grown == nullptr) die_allocation_failed(capacity);
    return grown;
  }

  char* data_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

// Appends the sequence at p[i], or U+FFFD for its maximal subpart, and
// returns where the next one starts. Unless `make_room`, the room is known
// to suffice. Marked inline, as GCC at -O2 would otherwise call it: 46.3
// instead of 13.8 instructions a byte of a 1 MiB half ill-formed name
// (callgrind, send); -O3 inlines it either way.
inline std::size_t decode_one(const unsigned char* p, std::size_t i, std::size_t n, GrowingCopy& out,
                              bool make_room) noexcept {
  if (p[i] < 0x80) {
    if (make_room) out.reserve(1);
    out.append(p[i]);
    return i + 1;
  }
  const utf8::Sequence sequence = utf8::inspect_sequence(p + i, n - i);
  if (sequence.well_formed) {
    if (make_room) out.reserve(sequence.length);
    for (std::size_t k = 0; k < sequence.length; ++k) out.append(p[i + k]);
  } else {
    if (make_room) out.reserve(kReplacementCharacter.size());
    out.append(kReplacementCharacter.data(), kReplacementCharacter.size());
  }
  return i + sequence.length;
}

}  // namespace

DecodedName::Copy DecodedName::decode_copy(std::string_view raw, std::size_t well_formed) noexcept {
  const ErrnoKept kept;  // the allocator may have tried a system call that failed
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t n = raw.size();
  GrowingCopy out(n);  // first sized for the input; replacements can make the text longer
  out.append(p, well_formed);
  for (std::size_t i = well_formed; i < n;) {
    // Where the room covers the worst case of a stretch of input, including
    // a last sequence that starts inside it, the stretch needs no checks;
    // elsewhere each sequence makes room for itself, so that the copy grows
    // only when the text really outgrows it. Against a room check at every
    // sequence (callgrind, send, -O3 / -O2): 14.3 / 13.8 instructions a byte of
    // a 1 MiB half ill-formed name instead of 19.8 / 20.3, 2064 / 2037 a call
    // instead of 2190 / 2216 at 64 bytes; 23 / 18 more for 14 bytes.
    const std::size_t covered = out.room() / kMostBytesPerByte;
    if (covered <= kLongestSequence) {
      i = decode_one(p, i, n, out, true);
      continue;
    }
    const std::size_t stretch = covered - kLongestSequence;
    const std::size_t end = n - i < stretch ? n : i + stretch;
    while (i < end) i = decode_one(p, i, n, out, false);
  }
  return {out.data(), out.size()};
}

void DecodedName::release(char* copy) noexcept {
  const ErrnoKept kept;  // free() may give memory back with a system call
  std::free(copy);
}

}  // namespace kiv::ipc
