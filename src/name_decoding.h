// The decoded channel name: well-formed UTF-8 is borrowed in place, and only
// an ill-formed name is copied, with one U+FFFD for each maximal subpart.
#pragma once

#include <cstddef>
#include <string_view>

#include "utf8.h"

namespace kiv::ipc {

// A channel name decoded for printing. Well-formed names are used in place;
// only an ill-formed one is copied, and the copy lives as long as this object.
// Running out of memory for the copy aborts the process.
class DecodedName {
 public:
  explicit DecodedName(std::string_view raw) noexcept : text_(raw) {
    const std::size_t well_formed = utf8::well_formed_prefix(raw);
    if (well_formed != raw.size()) {
      const Copy copy = decode_copy(raw, well_formed);
      copy_ = copy.data;
      text_ = {copy.data, copy.size};
    }
  }
  ~DecodedName() {
    if (copy_ != nullptr) release(copy_);
  }
  DecodedName(const DecodedName&) = delete;
  DecodedName& operator=(const DecodedName&) = delete;

  std::string_view text() const noexcept { return text_; }
  bool is_copy() const noexcept { return copy_ != nullptr; }

 private:
  struct Copy {
    char* data;
    std::size_t size;
  };
  static Copy decode_copy(std::string_view raw, std::size_t well_formed) noexcept;
  static void release(char* copy) noexcept;

  std::string_view text_;
  char* copy_ = nullptr;
};

}  // namespace kiv::ipc
