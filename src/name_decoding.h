// UTF-8 decoding with replacement: each maximal subpart of an ill-formed
// sequence becomes one U+FFFD. Pure functions on byte ranges, plus the
// decoded channel name that borrows well-formed input and copies otherwise.
#pragma once

#include <cstddef>
#include <string_view>

namespace kiv::ipc {

inline constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";

// Length of the longest prefix of `bytes` that is well-formed UTF-8.
std::size_t well_formed_prefix(std::string_view bytes) noexcept;

// Length (at least 1) of the maximal subpart at the front of `bytes`, which
// must be non-empty and must not start with a well-formed sequence.
std::size_t maximal_subpart(std::string_view bytes) noexcept;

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
  explicit DecodedName(std::string_view raw) noexcept;
  ~DecodedName();
  DecodedName(const DecodedName&) = delete;
  DecodedName& operator=(const DecodedName&) = delete;

  std::string_view text() const noexcept { return text_; }
  bool is_copy() const noexcept { return copy_ != nullptr; }

 private:
  void append(std::string_view bytes) noexcept;

  std::string_view text_;
  char* copy_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

}  // namespace kiv::ipc
