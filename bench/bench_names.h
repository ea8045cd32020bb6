// Channel names of a given kind and length for the benchmarks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kiv::bench {

// "ascii": letters; "three_byte": U+20AC repeated; "half_ill_formed": every
// other byte 0xFF. Lengths are in bytes, rounded down to whole characters.
inline std::string make_name(std::string_view kind, std::size_t bytes) {
  std::string name;
  name.reserve(bytes);
  if (kind == "three_byte") {
    while (name.size() + 3 <= bytes) name += "\xE2\x82\xAC";
  } else if (kind == "half_ill_formed") {
    while (name.size() + 2 <= bytes) name += "a\xFF";
  } else {
    while (name.size() < bytes) name += static_cast<char>('a' + name.size() % 26);
  }
  return name;
}

}  // namespace kiv::bench
