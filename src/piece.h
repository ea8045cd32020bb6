// One piece of a trace line, as the entry points hand it to the writer.
#pragma once

#include <cstddef>
#include <string_view>

#include "byte_words.h"

namespace kiv::ipc {

inline constexpr std::size_t kPieceScratch = 24;  // room for a piece formatted for the piece rules

// Bytes, and whether they may hold a line feed: pieces known to hold none
// skip the writer's search for one. Other piece types (a number formatted in
// place) hold no line feed and give their size(), copy_to(char*) and, for the
// piece rules, a Piece.
struct Piece {
  std::string_view bytes;
  bool needs_search;  // false only for bytes known to hold no line feed

  std::size_t size() const noexcept { return bytes.size(); }
  char* copy_to(char* to) const noexcept {
    bytes::copy_short(to, bytes.data(), bytes.size());
    return to + bytes.size();
  }
  Piece piece(char (&)[kPieceScratch]) const noexcept { return *this; }
};

// A constant such as "Sending ": known to hold no line feed.
constexpr Piece no_line_feed(std::string_view bytes) noexcept {
  return {bytes, false};
}
// Bytes to be searched for line feeds: a channel name, the final "\n".
constexpr Piece may_hold_line_feed(std::string_view bytes) noexcept {
  return {bytes, true};
}

}  // namespace kiv::ipc
