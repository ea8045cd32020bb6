#include "name_decoding.h"

#include <cstring>

#include "diagnostics.h"

namespace kiv::ipc {
namespace {

using utf8::kReplacementCharacter;

// The copy being written; doubling its capacity keeps the total copying
// linear in the name's length.
class Output {
 public:
  explicit Output(std::size_t capacity) noexcept : data_(allocate(nullptr, capacity)), capacity_(capacity) {}

  void append(const void* bytes, std::size_t n) noexcept {
    if (n > capacity_ - size_) {
      capacity_ = capacity_ * 2 > size_ + n ? capacity_ * 2 : size_ + n;
      data_ = allocate(data_, capacity_);
    }
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
  }
  char* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }

 private:
  static char* allocate(char* data, std::size_t capacity) noexcept {
    char* allocated = static_cast<char*>(std::realloc(data, capacity));
    if (allocated == nullptr) die_allocation_failed(capacity);
    return allocated;
  }

  char* data_;
  std::size_t capacity_;
  std::size_t size_ = 0;
};

}  // namespace

DecodedName::Copy DecodedName::decode_copy(std::string_view raw, std::size_t well_formed) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(raw.data());
  Output out(raw.size());  // first sized for the input; replacements can make the text longer
  out.append(p, well_formed);
  for (std::size_t i = well_formed; i < raw.size();) {
    const utf8::Sequence sequence = utf8::inspect_sequence(p + i, raw.size() - i);
    if (sequence.well_formed) {
      out.append(p + i, sequence.length);
    } else {
      out.append(kReplacementCharacter.data(), kReplacementCharacter.size());  // for the whole maximal subpart
    }
    i += sequence.length;
  }
  return {out.data(), out.size()};
}

}  // namespace kiv::ipc
