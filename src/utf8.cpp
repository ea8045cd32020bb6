#include "utf8.h"

namespace kiv::ipc::utf8 {

std::size_t scan_well_formed(const unsigned char* p, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {  // ASCII, 16 bytes at a time while it lasts
      while (i + 16 <= n && bytes::is_ascii16(p + i)) i += 16;
      while (i < n && p[i] < 0x80) ++i;
      continue;
    }
    // Plain three-byte sequences (leads E1..EC, EE, EF) in a run: most CJK text.
    while (i + 3 <= n && p[i] >= 0xE1 && p[i] <= 0xEF && p[i] != 0xED && is_continuation(p[i + 1]) &&
           is_continuation(p[i + 2]))
      i += 3;
    if (i == n) return n;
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

}  // namespace kiv::ipc::utf8
