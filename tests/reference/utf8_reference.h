// A deliberately plain UTF-8 decoder, written apart from the library from the
// Unicode Standard's well-formed byte sequence table and its rule of
// substituting one U+FFFD per maximal subpart. Used to check the library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kiv::reference {

inline std::string decode_with_replacement(std::string_view input) {
  // Well-formed sequences: lead range, length, and the range of the second byte.
  struct Row {
    unsigned lead_lo, lead_hi, length, second_lo, second_hi;
  };
  static constexpr Row kTable[] = {
      {0xC2, 0xDF, 2, 0x80, 0xBF}, {0xE0, 0xE0, 3, 0xA0, 0xBF}, {0xE1, 0xEC, 3, 0x80, 0xBF},
      {0xED, 0xED, 3, 0x80, 0x9F}, {0xEE, 0xEF, 3, 0x80, 0xBF}, {0xF0, 0xF0, 4, 0x90, 0xBF},
      {0xF1, 0xF3, 4, 0x80, 0xBF}, {0xF4, 0xF4, 4, 0x80, 0x8F},
  };
  std::string out;
  std::size_t i = 0;
  while (i < input.size()) {
    const unsigned lead = static_cast<unsigned char>(input[i]);
    if (lead < 0x80) {
      out += input[i++];
      continue;
    }
    const Row* row = nullptr;
    for (const Row& candidate : kTable) {
      if (lead >= candidate.lead_lo && lead <= candidate.lead_hi) row = &candidate;
    }
    if (row == nullptr) {
      out += "\xEF\xBF\xBD";
      i += 1;
      continue;
    }
    std::size_t matched = 1;
    while (matched < row->length && i + matched < input.size()) {
      const unsigned byte = static_cast<unsigned char>(input[i + matched]);
      const unsigned lo = matched == 1 ? row->second_lo : 0x80;
      const unsigned hi = matched == 1 ? row->second_hi : 0xBF;
      if (byte < lo || byte > hi) break;
      ++matched;
    }
    if (matched == row->length) {
      out.append(input.substr(i, matched));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += matched;
  }
  return out;
}

// Well-formedness by arithmetic on scalar values: shortest form, no
// surrogates, nothing above U+10FFFF.
inline bool is_well_formed(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const unsigned lead = static_cast<unsigned char>(text[i]);
    std::size_t length;
    std::uint32_t value;
    if (lead < 0x80) {
      length = 1, value = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, value = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, value = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, value = lead & 0x07;
    } else {
      return false;
    }
    if (i + length > text.size()) return false;
    for (std::size_t k = 1; k < length; ++k) {
      const unsigned byte = static_cast<unsigned char>(text[i + k]);
      if ((byte & 0xC0) != 0x80) return false;
      value = (value << 6) | (byte & 0x3F);
    }
    static constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < kSmallest[length] || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

}  // namespace kiv::reference
