// The exported C entry points: check the pointers, decode the name, trace the request.
#include <cstdint>
#include <cstring>
#include <string_view>

#include "decimal.h"
#include "kiv_ipc.h"
#include "name_decoding.h"
#include "piece.h"
#include "stdout_writer.h"

namespace {

using kiv::ipc::Decimal;
using kiv::ipc::DecodedName;
using kiv::ipc::may_hold_line_feed;
using kiv::ipc::no_line_feed;

}  // namespace

extern "C" int32_t kiv_ipc_send(const char* channel, const void* data, int32_t len) noexcept {
  if (channel == nullptr || data == nullptr) return -1;
  // The channel must end in a NUL byte, and it must stay unchanged until the print is done, as a
  // well-formed name is used in place.
  const DecodedName name(std::string_view(channel, std::strlen(channel)));
  // Negative counts show as their 64-bit two's complement.
  const Decimal count(static_cast<std::uint64_t>(static_cast<std::int64_t>(len)));
  // Only the name and the final "\n" are marked for a line feed search. Under the piece rules an
  // unmarked "\n" would just be buffered, and the line would not go out with this call. A len of
  // -1 prints as 18446744073709551615.
  kiv::ipc::print_to_stdout(no_line_feed("Sending "), count, no_line_feed(" bytes on channel: "),
                            may_hold_line_feed(name.text()), may_hold_line_feed("\n"));
  return 0;
}

extern "C" int32_t kiv_ipc_recv(const char* channel, void* buf, size_t /*buf_len*/, int32_t timeout_ms) noexcept {
  if (channel == nullptr || buf == nullptr) return -1;
  const DecodedName name(std::string_view(channel, std::strlen(channel)));
  // The timeout keeps its sign, unlike the count in a send: -5 prints as "-5ms".
  kiv::ipc::print_to_stdout(no_line_feed("Receiving on channel: "), may_hold_line_feed(name.text()),
                            no_line_feed(" (timeout: "), Decimal(timeout_ms), no_line_feed("ms)"),
                            may_hold_line_feed("\n"));
  return 0;
}
