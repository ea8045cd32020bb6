// The exported C entry points: check the pointers, decode the name, trace the request.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "decimal.h"
#include "kiv_ipc.h"
#include "line_writer.h"
#include "name_decoding.h"

namespace {

using kiv::ipc::Decimal;
using kiv::ipc::DecodedName;
using kiv::ipc::Piece;

constexpr Piece fragment(std::string_view bytes) noexcept {
  return {bytes, false};
}
constexpr Piece text(std::string_view bytes) noexcept {
  return {bytes, true};
}
Piece text(const DecodedName& name) noexcept {
  return {name.text(), !name.free_of_line_feed()};
}

}  // namespace

extern "C" int32_t kiv_ipc_send(const char* channel, const void* data, int32_t len) noexcept {
  if (channel == nullptr || data == nullptr) [[unlikely]]
    return -1;
  const DecodedName name(std::string_view(channel, std::strlen(channel)));
  // Negative counts show as their 64-bit two's complement.
  const Decimal count(static_cast<std::uint64_t>(static_cast<std::int64_t>(len)));
  kiv::ipc::print_to_stdout(fragment("Sending "), count, fragment(" bytes on channel: "), text(name), text("\n"));
  return 0;
}

extern "C" int32_t kiv_ipc_recv(const char* channel, void* buf, size_t /*buf_len*/, int32_t timeout_ms) noexcept {
  if (channel == nullptr || buf == nullptr) [[unlikely]]
    return -1;
  const DecodedName name(std::string_view(channel, std::strlen(channel)));
  kiv::ipc::print_to_stdout(fragment("Receiving on channel: "), text(name), fragment(" (timeout: "),
                            Decimal(timeout_ms), fragment("ms)"), text("\n"));
  return 0;
}
