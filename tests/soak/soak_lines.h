// The soak's trace lines: each names its process, its writer and its number,
// and ends its channel name with a check of every other byte of the line.
// Composing uses no allocator, so signal handlers and children forked without
// handlers compose too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kiv::soak {

// A line of at most this many bytes is one write(2), which pipes, sockets and
// files take whole: longer ones may interleave, as the README says.
inline constexpr std::size_t kMaxLine = 1024;
inline constexpr std::size_t kCheckDigits = 16;

// Text built in place, cut at its capacity.
template <std::size_t Capacity>
struct Text {
  char bytes[Capacity];
  std::size_t size = 0;

  Text& add(std::string_view s) {
    for (const char c : s) add(c);
    return *this;
  }
  Text& add(char c) {
    if (size < Capacity) bytes[size++] = c;
    return *this;
  }
  Text& add(std::uint64_t n) {
    char digits[20];
    int count = 0;
    do digits[count++] = static_cast<char>('0' + n % 10);
    while ((n /= 10) != 0);
    while (count > 0) add(digits[--count]);
    return *this;
  }
  Text& add_signed(std::int64_t n) {
    if (n < 0) add('-');
    return add(n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n));
  }
  Text& add_hex(std::uint64_t n, int digits) {
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) add("0123456789abcdef"[(n >> shift) & 0xF]);
    return *this;
  }
  std::string_view view() const { return {bytes, size}; }
  const char* c_str() {  // the last byte gives way to the terminator when full
    bytes[size < Capacity ? size : Capacity - 1] = '\0';
    return bytes;
  }
};

// FNV-1a, 64 bits.
inline std::uint64_t fnv(std::string_view bytes, std::uint64_t hash = 0xcbf29ce484222325ULL) {
  for (const char c : bytes) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ULL;
  return hash;
}

// Which line: process, writer within it, and the writer's sequence number.
struct LineId {
  std::string_view process;
  std::string_view writer;
  std::uint64_t seq = 0;
};

// What one call prints: a send with `number` as its length, or a receive
// with it as the timeout; the name carries the id, `pad` filler bytes and the check.
struct LineCall {
  bool send = true;
  std::int32_t number = 0;
  Text<kMaxLine> name;
};

inline constexpr std::string_view kSendHead = "Sending ";
inline constexpr std::string_view kSendMiddle = " bytes on channel: ";
inline constexpr std::string_view kReceiveHead = "Receiving on channel: ";
inline constexpr std::string_view kReceiveMiddle = " (timeout: ";
inline constexpr std::string_view kReceiveTail = "ms)";

// The call for a line, and the check over the line as the library prints it
// (its line feed left out) with "#<check>" taken out of the name.
inline void compose(LineCall& call, const LineId& id, std::size_t pad) {
  Text<kMaxLine> body;
  body.add(id.process).add(':').add(id.writer).add(':').add(id.seq).add(':');
  for (std::size_t i = 0; i < pad; ++i) body.add(static_cast<char>('a' + (id.seq + i) % 26));
  Text<48> number;
  std::uint64_t hash = 0;
  if (call.send) {
    number.add(static_cast<std::uint64_t>(static_cast<std::int64_t>(call.number)));  // sign-extended, unsigned
    hash = fnv(body.view(), fnv(kSendMiddle, fnv(number.view(), fnv(kSendHead))));
  } else {
    number.add_signed(call.number);
    hash = fnv(kReceiveTail, fnv(number.view(), fnv(kReceiveMiddle, fnv(body.view(), fnv(kReceiveHead)))));
  }
  call.name.size = 0;
  call.name.add(body.view()).add('#').add_hex(hash, kCheckDigits);
}

// A line (without its line feed) that parses and whose check holds; the id's
// views point into `line`.
inline std::optional<LineId> parse(std::string_view line) {
  std::string_view name;
  std::uint64_t hash = 0;
  const auto digits = [](std::string_view s, bool sign) {
    std::size_t i = sign && !s.empty() && s[0] == '-' ? 1 : 0;
    const std::size_t from = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from ? i : 0;
  };
  if (line.starts_with(kSendHead)) {
    const std::string_view rest = line.substr(kSendHead.size());
    const std::size_t n = digits(rest, false);
    if (n == 0 || !rest.substr(n).starts_with(kSendMiddle)) return std::nullopt;
    name = rest.substr(n + kSendMiddle.size());
  } else if (line.starts_with(kReceiveHead)) {
    const std::string_view rest = line.substr(kReceiveHead.size());
    const std::size_t end = rest.find(' ');
    if (end == std::string_view::npos || !rest.substr(end).starts_with(kReceiveMiddle)) return std::nullopt;
    const std::string_view timeout = rest.substr(end + kReceiveMiddle.size());
    const std::size_t n = digits(timeout, true);
    if (n == 0 || timeout.substr(n) != kReceiveTail) return std::nullopt;
    name = rest.substr(0, end);
  } else {
    return std::nullopt;
  }
  const std::size_t mark = name.rfind('#');
  if (mark == std::string_view::npos || name.size() - mark - 1 != kCheckDigits) return std::nullopt;
  for (const char c : name.substr(mark + 1)) {
    const int value = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    if (value < 0) return std::nullopt;
    hash = hash << 4 | static_cast<unsigned>(value);
  }
  const std::size_t at = static_cast<std::size_t>(name.data() - line.data()) + mark;
  if (fnv(line.substr(at + 1 + kCheckDigits), fnv(line.substr(0, at))) != hash) return std::nullopt;
  const std::string_view body = name.substr(0, mark);
  const std::size_t first = body.find(':');
  const std::size_t second = body.find(':', first + 1);
  const std::size_t third = body.find(':', second + 1);
  if (third == std::string_view::npos) return std::nullopt;
  LineId id{body.substr(0, first), body.substr(first + 1, second - first - 1), 0};
  const std::string_view seq = body.substr(second + 1, third - second - 1);
  if (seq.empty() || digits(seq, false) != seq.size() || seq.size() > 19) return std::nullopt;
  for (const char c : seq) id.seq = id.seq * 10 + static_cast<unsigned>(c - '0');
  return id;
}

}  // namespace kiv::soak
