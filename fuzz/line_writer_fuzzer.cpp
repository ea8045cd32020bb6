// Random pieces and scripted write(2) results, checked against the model:
// the bytes delivered, the size of every write(2) call, and each outcome.
#include <fuzzer/FuzzedDataProvider.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <string>
#include <vector>

#include "decimal.h"
#include "line_writer.h"
#include "line_writer_model.h"
#include "scripted_descriptor.h"
#include "write_script.h"

namespace {

using kiv::ipc::WriteError;
using kiv::test::WriteStep;

// Every kind of write(2) result the writer tells apart.
constexpr int kErrors[] = {EINTR, EAGAIN, EBADF, EPIPE};

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "line writer: %s\n", what);
  std::abort();
}

// Lengths where the writer's shortcuts change: the word sizes and the
// short-piece limit, and the sizes around the buffer's capacity.
constexpr std::size_t kEdgeLengths[] = {0, 1, 3, 4, 7, 8, 15, 16, 17, 31, 32, 995, 996, 1023, 1024, 1025, 2048};

std::string make_piece(FuzzedDataProvider& input) {
  std::size_t length = 0;
  switch (input.ConsumeIntegralInRange(0, 4)) {
    case 0:
      length = input.ConsumeIntegralInRange<std::size_t>(0, 40);
      break;
    case 1:
      length = input.ConsumeIntegralInRange<std::size_t>(990, 1060);
      break;
    case 2:
      length = input.ConsumeIntegralInRange<std::size_t>(1, 1024);
      break;
    case 3:
      length = kEdgeLengths[input.ConsumeIntegralInRange<std::size_t>(0, std::size(kEdgeLengths) - 1)];
      break;
    default:
      length = input.ConsumeIntegralInRange<std::size_t>(1024, 3000);
      break;
  }
  std::string piece(length, 'x');
  for (std::size_t i = 0; i < piece.size(); ++i) piece[i] = static_cast<char>('a' + i % 26);
  const int line_feeds = input.ConsumeIntegralInRange(0, 3);
  for (int k = 0; k < line_feeds && !piece.empty(); ++k) {
    // The first, the last and the middle byte decide the word tests; any other place the searches.
    const std::size_t last = piece.size() - 1;
    const std::size_t places[] = {0, last, last / 2, input.ConsumeIntegralInRange<std::size_t>(0, last)};
    piece[places[input.ConsumeIntegralInRange<std::size_t>(0, 3)]] = '\n';
  }
  return piece;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider input(data, size);
  kiv::test::WriteScript script;
  const int steps = input.ConsumeIntegralInRange(0, 24);
  for (int i = 0; i < steps; ++i) {
    const auto kind = static_cast<WriteStep::Kind>(input.ConsumeIntegralInRange(0, 2));
    const auto count = input.ConsumeIntegralInRange<std::size_t>(1, 2100);
    script.push_back({kind, count, kErrors[count % std::size(kErrors)]});
  }

  kiv::reference::LineWriterModel model(script);
  kiv::test::ScriptedDescriptor target(script);
  kiv::ipc::LineBuffer buffer{};
  kiv::ipc::LineWriter writer(buffer, target.descriptor());

  const int lines = input.ConsumeIntegralInRange(1, 8);
  for (int line = 0; line < lines; ++line) {
    std::vector<std::string> texts;
    std::vector<kiv::ipc::Piece> pieces;
    const int count = input.ConsumeIntegralInRange(1, 6);
    for (int i = 0; i < count; ++i) texts.push_back(make_piece(input));
    for (const std::string& text : texts) {
      // A piece without a line feed may be declared free of them, as constant pieces are.
      const bool skip_search = text.find('\n') == std::string::npos && input.ConsumeBool();
      pieces.push_back(skip_search ? kiv::ipc::no_line_feed(text) : kiv::ipc::may_hold_line_feed(text));
    }
    // Lines shaped like the trace lines also go through the call-site path
    // that the entry points use, with its whole-line shortcut.
    const bool trace_shaped = count == 5 && input.ConsumeBool();
    // Their second piece is a number formatted in place, as the count is.
    const auto number = trace_shaped ? input.ConsumeIntegral<std::uint64_t>() : 0;
    if (trace_shaped) {
      texts[1] = std::to_string(number);
      texts[4] = "\n";
      pieces[4] = kiv::ipc::may_hold_line_feed(texts[4]);
    }
    const WriteError error =
        trace_shaped ? writer.print_each(pieces[0], kiv::ipc::Decimal(number), pieces[2], pieces[3], pieces[4])
                     : writer.print(pieces);
    if (!(error == model.print(texts))) fail("outcome differs from the model");
    if (writer.buffered() != model.buffered()) fail("buffered byte count differs from the model");
  }
  if (target.ran_away) fail("a retry loop did not end");
  if (target.calls != model.calls) fail("write(2) calls differ from the model");
  if (target.delivered != model.delivered) fail("delivered bytes differ from the model");
  if (target.waits != model.waits) fail("waits for room differ from the model");
  return 0;
}
