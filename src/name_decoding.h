// UTF-8 decoding with replacement: each maximal subpart of an ill-formed
// sequence becomes one U+FFFD. Pure functions on byte ranges, plus the
// decoded channel name that borrows well-formed input and copies otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace kiv::ipc {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Length of the longest prefix of `bytes` that is well-formed UTF-8.
std::size_t well_formed_prefix(std::string_view bytes) noexcept;

// True when all of fewer than 16 bytes are ASCII, tested with overlapping
// word loads instead of a byte loop; inline because most names are short.
inline bool is_short_ascii(const char* p, std::size_t n) noexcept {
  std::uint64_t words = 0;
  if (n >= 8) {
    std::uint64_t head, tail;
    std::memcpy(&head, p, 8);
    std::memcpy(&tail, p + n - 8, 8);
    words = head | tail;
  } else if (n >= 4) {
    std::uint32_t head, tail;
    std::memcpy(&head, p, 4);
    std::memcpy(&tail, p + n - 4, 4);
    words = head | tail;
  } else {
    for (std::size_t i = 0; i < n; ++i) words |= static_cast<unsigned char>(p[i]);
  }
  return (words & 0x8080808080808080ULL) == 0;
}

// A well-formed run followed by the ill-formed subpart that ends it (0 when
// the run reaches the end of the input).
struct Run {
  std::size_t well_formed;
  std::size_t ill_formed;
};
Run next_run(std::string_view bytes) noexcept;

// A channel name decoded for printing. Well-formed names are used in place;
// only an ill-formed one is copied, and the copy lives as long as this object.
// Running out of memory for the copy aborts the process.
class DecodedName {
 public:
  explicit DecodedName(std::string_view raw) noexcept : text_(raw) {
    if (raw.size() < 16 && is_short_ascii(raw.data(), raw.size())) return;
    const std::size_t well_formed = well_formed_prefix(raw);
    if (well_formed != raw.size()) [[unlikely]]
      decode_copy(raw, well_formed);
  }
  ~DecodedName() {
    if (copy_ != nullptr) std::free(copy_);
  }
  DecodedName(const DecodedName&) = delete;
  DecodedName& operator=(const DecodedName&) = delete;

  std::string_view text() const noexcept { return text_; }
  bool is_copy() const noexcept { return copy_ != nullptr; }

 private:
  void decode_copy(std::string_view raw, std::size_t well_formed) noexcept;

  std::string_view text_;
  char* copy_ = nullptr;
};

}  // namespace kiv::ipc
