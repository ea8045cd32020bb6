// The piece rules on a scripted descriptor: each line's write(2) calls, the
// bytes delivered, each outcome and what stays buffered.
#include "line_writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <string>
#include <vector>

#include "case_label.h"
#include "child_process.h"
#include "decimal.h"
#include "scripted_descriptor.h"
#include "trace_lines.h"
#include "write_script.h"

namespace kiv::ipc {
namespace {

using test::accept;
using test::fail;
using test::PrintTo;
using test::ScriptedDescriptor;
using test::WriteScript;
using test::zero;

using Line = std::vector<Piece>;

// The send line's pieces, as the entry point hands them over.
Line send_pieces(const std::string& count, const std::string& name) {
  static std::deque<std::string> keep;  // the pieces borrow their bytes, which must not move
  keep.push_back(count);
  keep.push_back(name);
  const std::string& c = keep[keep.size() - 2];
  const std::string& n = keep.back();
  return {no_line_feed("Sending "), no_line_feed(c), no_line_feed(" bytes on channel: "), may_hold_line_feed(n),
          may_hold_line_feed("\n")};
}

struct WriterCase {
  const char* label;
  std::vector<Line> lines;
  WriteScript script = {};              // none: every call accepts all it is offered
  std::vector<std::size_t> call_sizes;  // bytes offered to each write(2) call
  std::string delivered;                // bytes the descriptor accepted, in order
  std::vector<WriteError> outcomes;     // per line
  std::size_t left_buffered = 0;        // bytes still in the buffer after the last line
  std::vector<std::size_t> waits = {};  // write(2) calls made before each wait for room
};

const Line kOrdinary = send_pieces("128", "alpha");
const std::string kOrdinaryText = test::send_line("128", "alpha");
constexpr WriteError kOk{};
constexpr WriteError os(int error) {
  return {WriteError::Kind::os, error};
}
const std::string kHeader = "Sending 5 bytes on channel: ";  // 28 bytes

// Pieces borrow their bytes, so the texts they borrow live as long as the cases.
const std::string n995(995, 'n'), n996(996, 'n'), n2000(2000, 'n');
const std::string a1000(1000, 'a'), a1500(1500, 'a'), b24(24, 'b'), b25(25, 'b');

std::vector<WriterCase> writer_cases() {
  return {
      {.label = "ordinary_line_is_one_write",
       .lines = {kOrdinary},
       .call_sizes = {36},
       .delivered = kOrdinaryText,
       .outcomes = {kOk}},
      {.label = "line_feed_in_name_splits_after_it",
       .lines = {send_pieces("5", "a\nb")},
       .call_sizes = {30, 2},
       .delivered = kHeader + "a\nb\n",
       .outcomes = {kOk}},
      {.label = "line_feed_ending_name",
       .lines = {send_pieces("5", "ab\n")},
       .call_sizes = {31, 1},
       .delivered = kHeader + "ab\n\n",
       .outcomes = {kOk}},
      {.label = "exactly_1024_bytes_is_one_write",
       .lines = {send_pieces("5", n995)},
       .call_sizes = {1024},
       .delivered = test::send_line(5, n995),
       .outcomes = {kOk}},
      {.label = "1025_bytes_is_two_writes",
       .lines = {send_pieces("5", n996)},
       .call_sizes = {1024, 1},
       .delivered = test::send_line(5, n996),
       .outcomes = {kOk}},
      {.label = "long_piece_bypasses_the_buffer",
       .lines = {send_pieces("5", n2000)},
       .call_sizes = {28, 2000, 1},
       .delivered = test::send_line(5, n2000),
       .outcomes = {kOk}},
      {.label = "long_first_piece_makes_no_empty_write",
       .lines = {{no_line_feed(a1500), may_hold_line_feed("\n")}},
       .call_sizes = {1500, 1},
       .delivered = a1500 + "\n",
       .outcomes = {kOk}},
      {.label = "interrupted_writes_are_repeated",
       .lines = {kOrdinary},
       .script = {fail(EINTR), fail(EINTR)},
       .call_sizes = {36, 36, 36},
       .delivered = kOrdinaryText,
       .outcomes = {kOk}},
      {.label = "short_writes_continue_with_the_rest",
       .lines = {kOrdinary},
       .script = {accept(10), accept(5)},
       .call_sizes = {36, 26, 21},
       .delivered = kOrdinaryText,
       .outcomes = {kOk}},
      {.label = "closed_output_discards_and_succeeds",
       .lines = {kOrdinary, kOrdinary},
       .script = {fail(EBADF)},
       .call_sizes = {36, 36},
       .delivered = kOrdinaryText,
       .outcomes = {kOk, kOk}},
      {.label = "closed_midway_discards_the_rest",
       .lines = {kOrdinary},
       .script = {accept(10), fail(EBADF)},
       .call_sizes = {36, 26},
       .delivered = kOrdinaryText.substr(0, 10),
       .outcomes = {kOk}},
      {.label = "zero_while_flushing",
       .lines = {kOrdinary},
       .script = {zero()},
       .call_sizes = {36},
       .delivered = "",
       .outcomes = {{WriteError::Kind::zero_while_flushing, 0}},
       .left_buffered = 36},
      {.label = "zero_while_writing_straight",
       .lines = {{may_hold_line_feed("x\ny")}},
       .script = {zero()},
       .call_sizes = {2},
       .delivered = "",
       .outcomes = {{WriteError::Kind::zero_while_writing, 0}}},
      {.label = "error_after_partial_write_keeps_the_rest",
       .lines = {kOrdinary},
       .script = {accept(10), fail(EPIPE)},
       .call_sizes = {36, 26},
       .delivered = kOrdinaryText.substr(0, 10),
       .outcomes = {os(EPIPE)},
       .left_buffered = 26},
      {.label = "next_line_after_a_failure_sends_the_rest_first",
       .lines = {kOrdinary, kOrdinary},
       .script = {accept(10), fail(EPIPE)},
       .call_sizes = {36, 26, 26, 36},
       .delivered = kOrdinaryText + kOrdinaryText,
       .outcomes = {os(EPIPE), kOk}},
      {.label = "failed_piece_drops_the_rest_of_the_line",
       .lines = {{may_hold_line_feed("a\n"), may_hold_line_feed("b\n"), no_line_feed("c")}},
       .script = {fail(EPIPE)},
       .call_sizes = {2},
       .delivered = "",
       .outcomes = {os(EPIPE)}},
      {.label = "pending_complete_line_is_flushed_before_more_text",
       .lines = {{no_line_feed("abc"), may_hold_line_feed("d\n")}, {no_line_feed("xyz")}},
       .script = {fail(EIO)},
       .call_sizes = {5, 5},
       .delivered = "abcd\n",
       .outcomes = {os(EIO), kOk},
       .left_buffered = 3},
      {.label = "piece_exactly_filling_the_buffer_is_kept",
       .lines = {{no_line_feed(a1000), no_line_feed(b24)}},
       .call_sizes = {},
       .delivered = "",
       .outcomes = {kOk},
       .left_buffered = 1024},
      {.label = "piece_overflowing_the_buffer_flushes_first",
       .lines = {{no_line_feed(a1000), no_line_feed(b25)}},
       .call_sizes = {1000},
       .delivered = a1000,
       .outcomes = {kOk},
       .left_buffered = 25},
      {.label = "would_block_waits_then_retries",
       .lines = {kOrdinary},
       .script = {fail(EAGAIN)},
       .call_sizes = {36, 36},
       .delivered = kOrdinaryText,
       .outcomes = {kOk},
       .waits = {1}},
      {.label = "would_block_after_a_partial_write",
       .lines = {kOrdinary},
       .script = {accept(10), fail(EAGAIN)},
       .call_sizes = {36, 26, 26},
       .delivered = kOrdinaryText,
       .outcomes = {kOk},
       .waits = {2}},
      {.label = "would_block_several_times_in_a_row",
       .lines = {kOrdinary},
       .script = {fail(EAGAIN), fail(EAGAIN), fail(EAGAIN)},
       .call_sizes = {36, 36, 36, 36},
       .delivered = kOrdinaryText,
       .outcomes = {kOk},
       .waits = {1, 2, 3}},
      {.label = "would_block_while_writing_straight",
       .lines = {send_pieces("5", n2000)},
       .script = {accept(28), fail(EAGAIN), accept(500)},
       .call_sizes = {28, 2000, 2000, 1500, 1},
       .delivered = test::send_line(5, n2000),
       .outcomes = {kOk},
       .waits = {2}},
  };
}

class Writer : public ::testing::TestWithParam<WriterCase> {};

TEST_P(Writer, FollowsTheRules) {
  const WriterCase& c = GetParam();
  ScriptedDescriptor target(c.script);
  LineBuffer buffer{};
  LineWriter writer(buffer, target.descriptor());
  std::vector<WriteError> outcomes;
  for (const Line& line : c.lines) outcomes.push_back(writer.print(line));
  EXPECT_EQ(target.call_sizes(), c.call_sizes);
  EXPECT_EQ(target.delivered, c.delivered);
  EXPECT_EQ(outcomes, c.outcomes);
  EXPECT_EQ(writer.buffered(), c.left_buffered);
  EXPECT_EQ(target.waits, c.waits);
  EXPECT_FALSE(target.ran_away);
}

INSTANTIATE_TEST_SUITE_P(Rules, Writer, ::testing::ValuesIn(writer_cases()), test::ByLabel());

TEST(WriterRetry, RetriedCallsOfferTheRemainingBytes) {
  ScriptedDescriptor target({accept(7), fail(EINTR)});
  LineBuffer buffer{};
  LineWriter writer(buffer, target.descriptor());
  const Line line = {may_hold_line_feed(kOrdinaryText)};
  EXPECT_FALSE(writer.print(line));
  EXPECT_THAT(target.calls, ::testing::ElementsAre(kOrdinaryText, kOrdinaryText.substr(7), kOrdinaryText.substr(7)));
}

TEST(WriterRetry, FailedWaitForRoomIsAnOutputFailure) {
  ScriptedDescriptor target({fail(EAGAIN)}, ENOMEM);
  LineBuffer buffer{};
  LineWriter writer(buffer, target.descriptor());
  const Line line = {may_hold_line_feed(kOrdinaryText)};
  EXPECT_EQ(writer.print(line), os(ENOMEM));
  EXPECT_EQ(target.calls.size(), 1u);
}

// Whatever broke the count (a lock that let two threads in, say), the writer
// ends the process before handing write(2) or memcpy a range past its buffer.
struct BrokenCountCase {
  const char* label;
  std::size_t count;
  std::size_t reported;  // the number in the diagnostic
  bool whole_line;       // through the call site's pieces, as the entry points print
};

class BrokenCount : public ::testing::TestWithParam<BrokenCountCase> {};

TEST_P(BrokenCount, EndsTheProcessBeforeTouchingMemoryOutsideTheBuffer) {
  const BrokenCountCase& c = GetParam();
  const test::ChildResult child = test::run_in_child([&] {
    ScriptedDescriptor target({});
    LineBuffer buffer{};
    buffer.size = c.count;
    LineWriter writer(buffer, target.descriptor());
    if (c.whole_line) {
      writer.print_each(no_line_feed("Sending "), Decimal(std::uint64_t{5}), may_hold_line_feed("\n"));
    } else {
      writer.print(send_pieces("5", "alpha"));
    }
    std::fprintf(stderr, "returned with %zu write(2) calls\n", target.calls.size());
    return 1;
  });
  EXPECT_TRUE(child.aborted()) << child.err;
  EXPECT_EQ(child.err, "kiv_ipc: line buffer count out of range: " + std::to_string(c.reported) + "\n");
}

INSTANTIATE_TEST_SUITE_P(Counts, BrokenCount,
                         ::testing::Values(BrokenCountCase{"one_past_the_end", kLineBufferCapacity + 1,
                                                           kLineBufferCapacity + 1, false},
                                           BrokenCountCase{"wrapped_below_zero", SIZE_MAX, SIZE_MAX, false},
                                           BrokenCountCase{"wrapped_on_the_whole_line_path", SIZE_MAX, SIZE_MAX, true}),
                         test::ByLabel());

// A descriptor that reports more bytes taken than it was offered would make
// the next call start past the bytes: on its first call, or on a later one
// that continues a line after part of it was taken. Its results are the
// script's, the last of them the lie; any call after that one is reported.
struct OverReportCase {
  const char* label;
  std::string name;              // of a send line with a count of 5
  std::vector<Written> results;  // one per call, the last reporting more than offered
  std::size_t reported;          // the number in the diagnostic
};

class OverReport : public ::testing::TestWithParam<OverReportCase> {};

TEST_P(OverReport, EndsTheProcessBeforeTheNextCall) {
  const OverReportCase& c = GetParam();
  const test::ChildResult child = test::run_in_child([&] {
    struct Script {
      const std::vector<Written>& results;
      std::size_t calls = 0;
    } script{c.results};
    const PointerOutput lying = {[](void* context, const void*, std::size_t count) {
                                   auto& self = *static_cast<Script*>(context);
                                   if (self.calls == self.results.size()) {
                                     std::fprintf(stderr, "called again after the lie, for %zu bytes\n", count);
                                     return Written{count, 0};
                                   }
                                   return self.results[self.calls++];
                                 },
                                 [](void*) { return 0; }, &script};
    LineBuffer buffer{};
    LineWriter writer(buffer, lying);
    writer.print(send_pieces("5", c.name));
    std::fprintf(stderr, "returned after %zu write(2) calls\n", script.calls);
    return 1;
  });
  EXPECT_TRUE(child.aborted()) << child.err;
  EXPECT_EQ(child.err, "kiv_ipc: line buffer count out of range: " + std::to_string(c.reported) + "\n");
}

// "Sending 5 bytes on channel: " is 28 bytes: "alpha" makes a 34-byte line, flushed
// from the buffer; a 2000-byte name goes out straight after those 28 bytes.
const std::string kLongName(2000, 'n');
INSTANTIATE_TEST_SUITE_P(
    Calls, OverReport,
    ::testing::Values(OverReportCase{"first_call_flushing", kLongName, {{128, 0}}, 128},
                      OverReportCase{"after_part_of_a_flush", "alpha", {{10, 0}, {25, 0}}, 25},
                      OverReportCase{"after_part_and_an_interruption", "alpha", {{10, 0}, {0, EINTR}, {25, 0}}, 25},
                      OverReportCase{"after_part_and_a_wait_for_room", "alpha", {{10, 0}, {0, EAGAIN}, {30, 0}}, 30},
                      OverReportCase{"first_call_writing_straight", kLongName, {{28, 0}, {2001, 0}}, 2001},
                      OverReportCase{
                          "after_part_of_a_straight_write", kLongName, {{28, 0}, {500, 0}, {1501, 0}}, 1501}),
    test::ByLabel());

}  // namespace
}  // namespace kiv::ipc
