// UTF-8 decoding with replacement: each maximal subpart of an ill-formed
// sequence becomes one U+FFFD. Pure functions on byte ranges, plus the
// decoded channel name that borrows well-formed input and copies otherwise.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string_view>

#include "byte_words.h"

namespace kiv::ipc {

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

// A channel name decoded for printing. Well-formed names are used in place;
// only an ill-formed one is copied, and the copy lives as long as this object.
// Running out of memory for the copy aborts the process.
class DecodedName {
 public:
  explicit DecodedName(std::string_view raw) noexcept : text_(raw) {
    if (raw.size() < bytes::kShort) {
      // Most names are short ASCII; the line-feed test on the same words
      // spares the writer its own pass over the bytes.
      const bytes::ShortWords words = bytes::short_words(raw.data(), raw.size());
      if (bytes::all_ascii(words)) {
        free_of_line_feed_ = !bytes::any_equal(words, '\n');
        return;
      }
    }
    const std::size_t well_formed = well_formed_prefix(raw);
    if (well_formed != raw.size()) [[unlikely]] {
      const Copy copy = decode_copy(raw, well_formed);
      copy_ = copy.data;
      text_ = {copy.data, copy.size};
    }
  }
  ~DecodedName() {
    if (copy_ != nullptr) std::free(copy_);
  }
  DecodedName(const DecodedName&) = delete;
  DecodedName& operator=(const DecodedName&) = delete;

  std::string_view text() const noexcept { return text_; }
  bool is_copy() const noexcept { return copy_ != nullptr; }
  // True when the text is known to hold no line feed; false when it may.
  bool free_of_line_feed() const noexcept { return free_of_line_feed_; }

 private:
  struct Copy {
    char* data;
    std::size_t size;
  };
  // Static, so that the name's fields never escape and stay in registers.
  static Copy decode_copy(std::string_view raw, std::size_t well_formed) noexcept;

  std::string_view text_;
  char* copy_ = nullptr;
  bool free_of_line_feed_ = false;
};

}  // namespace kiv::ipc
