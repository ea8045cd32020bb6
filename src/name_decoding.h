// The decoded channel name: well-formed UTF-8 is borrowed in place, and only
// an ill-formed name is copied, with one U+FFFD for each maximal subpart.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <string_view>

#include "byte_words.h"
#include "utf8.h"

namespace kiv::ipc {

// A channel name decoded for printing. Well-formed names are used in place;
// only an ill-formed one is copied, and the copy lives as long as this object.
// Running out of memory for the copy aborts the process.
class DecodedName {
 public:
  // Inlined at every optimisation level: at -O2, the distributions' level,
  // GCC would call it, and a call would cost about 20 more instructions.
  [[gnu::always_inline]] explicit DecodedName(std::string_view raw) noexcept : text_(raw) {
    if (raw.size() < bytes::kShort) {
      // Most names are short ASCII; the line-feed test on the same words
      // spares the writer its own pass over the bytes.
      const bytes::ShortWords words = bytes::short_words(raw.data(), raw.size());
      if (bytes::all_ascii(words)) {
        free_of_line_feed_ = !bytes::any_equal(words, '\n');
        return;
      }
    }
    const std::size_t well_formed = utf8::well_formed_prefix(raw);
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
