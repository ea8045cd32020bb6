// The exported C entry points: check the pointers, decode the name, trace the request.
#include <charconv>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "kiv_ipc.h"
#include "line_writer.h"
#include "name_decoding.h"

namespace {

using kiv::ipc::DecodedName;
using kiv::ipc::Piece;

template <typename Integer>
std::string_view format_decimal(char (&digits)[24], Integer value) noexcept {
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  return {digits, static_cast<std::size_t>(end - digits)};
}

constexpr Piece fragment(std::string_view bytes) noexcept {
  return {bytes, false};
}
constexpr Piece text(std::string_view bytes) noexcept {
  return {bytes, true};
}

}  // namespace

extern "C" int32_t kiv_ipc_send(const char* channel, const void* data, int32_t len) noexcept {
  if (channel == nullptr || data == nullptr) return -1;
  const DecodedName name(std::string_view(channel, std::strlen(channel)));
  char digits[24];
  // Negative counts show as their 64-bit two's complement; others take the
  // cheaper 32-bit conversion, which gives the same digits.
  const std::string_view count =
      len >= 0 ? format_decimal(digits, static_cast<std::uint32_t>(len))
               : format_decimal(digits, static_cast<std::uint64_t>(static_cast<std::int64_t>(len)));
  kiv::ipc::print_to_stdout(fragment("Sending "), fragment(count), fragment(" bytes on channel: "), text(name.text()),
                            text("\n"));
  return 0;
}

extern "C" int32_t kiv_ipc_recv(const char* channel, void* buf, size_t /*buf_len*/, int32_t timeout_ms) noexcept {
  if (channel == nullptr || buf == nullptr) return -1;
  const DecodedName name(std::string_view(channel, std::strlen(channel)));
  char digits[24];
  kiv::ipc::print_to_stdout(fragment("Receiving on channel: "), text(name.text()), fragment(" (timeout: "),
                            fragment(format_decimal(digits, timeout_ms)), fragment("ms)"), text("\n"));
  return 0;
}
