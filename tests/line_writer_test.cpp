#include "line_writer.h"

#include "decimal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "case_label.h"
#include "watchdog.h"

#include <cerrno>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace kiv::ipc {
namespace {

// One scripted write(2) outcome; once the script runs out, calls accept everything.
struct Step {
  enum class Kind { accept_up_to, zero, fail } kind;
  std::size_t count = 0;
  int error = 0;
};
void PrintTo(const Step& step, std::ostream* os) {
  *os << "step " << static_cast<int>(step.kind) << "/" << step.count << "/" << step.error;
}
Step accept(std::size_t n) {
  return {Step::Kind::accept_up_to, n, 0};
}
Step zero() {
  return {Step::Kind::zero, 0, 0};
}
Step fail(int error) {
  return {Step::Kind::fail, 0, error};
}

// Scripts write(2) results and records each call's bytes and what was accepted.
// A runaway retry loop fails the test after a bounded number of calls.
class ScriptedDescriptor {
 public:
  explicit ScriptedDescriptor(std::vector<Step> script, int wait_error = 0)
      : script_(std::move(script)), wait_error_(wait_error) {}

  Descriptor descriptor() { return {&ScriptedDescriptor::write, &ScriptedDescriptor::wait, this}; }

  std::vector<std::string> calls;
  std::string delivered;
  std::vector<std::size_t> waits;  // how many write(2) calls came before each wait

 private:
  static constexpr std::size_t kCallLimit = 10000;

  static ssize_t write(void* context, const void* bytes, std::size_t count) {
    auto& self = *static_cast<ScriptedDescriptor*>(context);
    if (self.calls.size() >= kCallLimit) {
      ADD_FAILURE() << "more than " << kCallLimit << " write(2) calls: the retry loop does not end";
      errno = EIO;
      return -1;
    }
    self.calls.emplace_back(static_cast<const char*>(bytes), count);
    Step step = accept(count);
    if (self.next_ < self.script_.size()) step = self.script_[self.next_++];
    switch (step.kind) {
      case Step::Kind::zero:
        return 0;
      case Step::Kind::fail:
        errno = step.error;
        return -1;
      case Step::Kind::accept_up_to:
        break;
    }
    const std::size_t n = std::min(count, step.count);
    self.delivered.append(static_cast<const char*>(bytes), n);
    return static_cast<ssize_t>(n);
  }

  static int wait(void* context) {
    auto& self = *static_cast<ScriptedDescriptor*>(context);
    self.waits.push_back(self.calls.size());
    return self.wait_error_;
  }

  std::vector<Step> script_;
  std::size_t next_ = 0;
  int wait_error_;
};

using Line = std::vector<std::pair<std::string, bool>>;  // bytes, may hold a line feed

Line send_line(const std::string& name, const std::string& count = "5") {
  return {{"Sending ", false}, {count, false}, {" bytes on channel: ", false}, {name, true}, {"\n", true}};
}

std::string text_of(const Line& line) {
  std::string text;
  for (const auto& [bytes, may_hold_line_feed] : line) text += bytes;
  return text;
}

struct Outcome {
  WriteError::Kind kind = WriteError::Kind::none;
  int os_error = 0;
  bool operator==(const Outcome&) const = default;
};
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "kind " << static_cast<int>(o.kind) << " errno " << o.os_error;
}

struct WriterCase {
  const char* label;
  std::vector<Line> lines;
  std::vector<Step> script;
  std::vector<std::size_t> call_sizes;  // bytes offered to each write(2) call
  std::string delivered;                // bytes the descriptor accepted, in order
  std::vector<Outcome> outcomes;        // per line
  std::size_t left_buffered = 0;
  std::vector<std::size_t> waits = {};  // write(2) calls made before each wait for room
};
void PrintTo(const WriterCase& c, std::ostream* os) {
  *os << c.label;
}

const Line kOrdinary = send_line("alpha", "128");
const std::string kOrdinaryText = text_of(kOrdinary);
constexpr Outcome kOk{};
const std::string kHeader = "Sending 5 bytes on channel: ";  // 28 bytes

std::vector<WriterCase> writer_cases() {
  return {
      {"ordinary_line_is_one_write", {kOrdinary}, {}, {36}, kOrdinaryText, {kOk}},
      {"line_feed_in_name_splits_after_it", {send_line("a\nb")}, {}, {30, 2}, kHeader + "a\nb\n", {kOk}},
      {"line_feed_ending_name", {send_line("ab\n")}, {}, {31, 1}, kHeader + "ab\n\n", {kOk}},
      {"exactly_1024_bytes_is_one_write",
       {send_line(std::string(995, 'n'))},
       {},
       {1024},
       kHeader + std::string(995, 'n') + "\n",
       {kOk}},
      {"1025_bytes_is_two_writes",
       {send_line(std::string(996, 'n'))},
       {},
       {1024, 1},
       kHeader + std::string(996, 'n') + "\n",
       {kOk}},
      {"long_piece_bypasses_the_buffer",
       {send_line(std::string(2000, 'n'))},
       {},
       {28, 2000, 1},
       kHeader + std::string(2000, 'n') + "\n",
       {kOk}},
      {"long_first_piece_makes_no_empty_write",
       {{{std::string(1500, 'a'), false}, {"\n", true}}},
       {},
       {1500, 1},
       std::string(1500, 'a') + "\n",
       {kOk}},
      {"interrupted_writes_are_repeated", {kOrdinary}, {fail(EINTR), fail(EINTR)}, {36, 36, 36}, kOrdinaryText, {kOk}},
      {"short_writes_continue_with_the_rest", {kOrdinary}, {accept(10), accept(5)}, {36, 26, 21}, kOrdinaryText, {kOk}},
      {"closed_output_discards_and_succeeds",
       {kOrdinary, kOrdinary},
       {fail(EBADF)},
       {36, 36},
       kOrdinaryText,
       {kOk, kOk}},
      {"closed_midway_discards_the_rest",
       {kOrdinary},
       {accept(10), fail(EBADF)},
       {36, 26},
       kOrdinaryText.substr(0, 10),
       {kOk}},
      {"zero_while_flushing", {kOrdinary}, {zero()}, {36}, "", {{WriteError::Kind::zero_while_flushing, 0}}, 36},
      {"zero_while_writing_straight",
       {{{"x\ny", true}}},
       {zero()},
       {2},
       "",
       {{WriteError::Kind::zero_while_writing, 0}}},
      {"error_after_partial_write_keeps_the_rest",
       {kOrdinary},
       {accept(10), fail(EPIPE)},
       {36, 26},
       kOrdinaryText.substr(0, 10),
       {{WriteError::Kind::os, EPIPE}},
       26},
      {"next_line_after_a_failure_sends_the_rest_first",
       {kOrdinary, kOrdinary},
       {accept(10), fail(EPIPE)},
       {36, 26, 26, 36},
       kOrdinaryText + kOrdinaryText,
       {{WriteError::Kind::os, EPIPE}, kOk}},
      {"failed_piece_drops_the_rest_of_the_line",
       {{{"a\n", true}, {"b\n", true}, {"c", false}}},
       {fail(EPIPE)},
       {2},
       "",
       {{WriteError::Kind::os, EPIPE}}},
      {"pending_complete_line_is_flushed_before_more_text",
       {{{"abc", false}, {"d\n", true}}, {{"xyz", false}}},
       {fail(EIO)},
       {5, 5},
       "abcd\n",
       {{WriteError::Kind::os, EIO}, kOk},
       3},
      {"piece_exactly_filling_the_buffer_is_kept",
       {{{std::string(1000, 'a'), false}, {std::string(24, 'b'), false}}},
       {},
       {},
       "",
       {kOk},
       1024},
      {"would_block_waits_then_retries", {kOrdinary}, {fail(EAGAIN)}, {36, 36}, kOrdinaryText, {kOk}, 0, {1}},
      {"would_block_after_a_partial_write",
       {kOrdinary},
       {accept(10), fail(EAGAIN)},
       {36, 26, 26},
       kOrdinaryText,
       {kOk},
       0,
       {2}},
      {"would_block_several_times_in_a_row",
       {kOrdinary},
       {fail(EAGAIN), fail(EAGAIN), fail(EAGAIN)},
       {36, 36, 36, 36},
       kOrdinaryText,
       {kOk},
       0,
       {1, 2, 3}},
      {"would_block_while_writing_straight",
       {send_line(std::string(2000, 'n'))},
       {accept(28), fail(EAGAIN), accept(500)},
       {28, 2000, 2000, 1500, 1},
       kHeader + std::string(2000, 'n') + "\n",
       {kOk},
       0,
       {2}},
      {"piece_overflowing_the_buffer_flushes_first",
       {{{std::string(1000, 'a'), false}, {std::string(25, 'b'), false}}},
       {},
       {1000},
       std::string(1000, 'a'),
       {kOk},
       25},
  };
}

class Writer : public ::testing::TestWithParam<WriterCase> {};

TEST_P(Writer, FollowsTheRules) {
  const WriterCase& c = GetParam();
  ScriptedDescriptor target(c.script);
  char buffer[kLineBufferCapacity];
  LineWriter writer(buffer, target.descriptor());
  std::vector<Outcome> outcomes;
  for (const Line& line : c.lines) {
    std::vector<Piece> pieces;
    for (const auto& [bytes, may_hold_line_feed] : line) pieces.push_back({bytes, may_hold_line_feed});
    const WriteError error = writer.print(pieces);
    outcomes.push_back({error.kind, error.os_error});
  }
  std::vector<std::size_t> call_sizes;
  for (const std::string& call : target.calls) call_sizes.push_back(call.size());
  EXPECT_EQ(call_sizes, c.call_sizes);
  EXPECT_EQ(target.delivered, c.delivered);
  EXPECT_EQ(outcomes, c.outcomes);
  EXPECT_EQ(writer.buffered(), c.left_buffered);
  EXPECT_EQ(target.waits, c.waits);
}

INSTANTIATE_TEST_SUITE_P(Rules, Writer, ::testing::ValuesIn(writer_cases()), test::ByLabel());

// The entry points print through print_each, with the count formatted in
// place: its whole-line shortcut must give exactly what the piece rules give,
// whatever write(2) does.
class CallSitePath : public ::testing::TestWithParam<std::tuple<std::string, std::vector<Step>>> {};

TEST_P(CallSitePath, AgreesWithThePieceRules) {
  const auto& [name, script] = GetParam();
  const Piece pieces[] = {
      {"Sending ", false}, {"5", false}, {" bytes on channel: ", false}, {name, true}, {"\n", true}};
  ScriptedDescriptor by_rules(script);
  ScriptedDescriptor by_call_site(script);
  char rules_buffer[kLineBufferCapacity];
  char call_site_buffer[kLineBufferCapacity];
  LineWriter rules_writer(rules_buffer, by_rules.descriptor());
  LineWriter call_site_writer(call_site_buffer, by_call_site.descriptor());
  const WriteError expected = rules_writer.print(pieces);
  const WriteError got =
      call_site_writer.print_each(pieces[0], Decimal(std::uint64_t{5}), pieces[2], pieces[3], pieces[4]);
  EXPECT_EQ((Outcome{got.kind, got.os_error}), (Outcome{expected.kind, expected.os_error}));
  EXPECT_EQ(by_call_site.calls, by_rules.calls);
  EXPECT_EQ(by_call_site.delivered, by_rules.delivered);
  EXPECT_EQ(call_site_writer.buffered(), rules_writer.buffered());
}

INSTANTIATE_TEST_SUITE_P(
    Lines, CallSitePath,
    ::testing::Combine(::testing::Values("alpha", "", "a\nb", "ab\n", std::string(20, 'n') + "\n" + "tail",
                                         std::string(995, 'n'), std::string(996, 'n'), std::string(2000, 'n')),
                       ::testing::Values(std::vector<Step>{}, std::vector<Step>{fail(EINTR)},
                                         std::vector<Step>{accept(10)}, std::vector<Step>{zero()},
                                         std::vector<Step>{fail(EBADF)}, std::vector<Step>{fail(EPIPE)},
                                         std::vector<Step>{accept(10), fail(EPIPE)},
                                         std::vector<Step>{accept(10), fail(EAGAIN)})),
    [](const auto& info) { return "case_" + std::to_string(info.index); });

TEST(WriterRetry, RetriedCallsOfferTheRemainingBytes) {
  ScriptedDescriptor target({accept(7), fail(EINTR)});
  char buffer[kLineBufferCapacity];
  LineWriter writer(buffer, target.descriptor());
  std::vector<Piece> pieces = {{kOrdinaryText, true}};
  EXPECT_FALSE(writer.print(pieces));
  EXPECT_THAT(target.calls, ::testing::ElementsAre(kOrdinaryText, kOrdinaryText.substr(7), kOrdinaryText.substr(7)));
}

TEST(WriterRetry, FailedWaitForRoomIsAnOutputFailure) {
  ScriptedDescriptor target({fail(EAGAIN)}, ENOMEM);
  char buffer[kLineBufferCapacity];
  LineWriter writer(buffer, target.descriptor());
  std::vector<Piece> pieces = {{kOrdinaryText, true}};
  const WriteError error = writer.print(pieces);
  EXPECT_EQ((Outcome{error.kind, error.os_error}), (Outcome{WriteError::Kind::os, ENOMEM}));
  EXPECT_EQ(target.calls.size(), 1u);
}

TEST(WriteErrorMessage, NamesTheZeroByteCase) {
  EXPECT_EQ((WriteError{WriteError::Kind::zero_while_flushing, 0}.message()), "failed to write the buffered data");
  EXPECT_EQ((WriteError{WriteError::Kind::zero_while_writing, 0}.message()), "failed to write whole buffer");
}

TEST(WriterLock, IsFreeForOthersAfterAFailedPrint) {
  ScriptedDescriptor target({fail(EPIPE)});
  char buffer[kLineBufferCapacity];
  LineWriter writer(buffer, target.descriptor());
  const Piece line[] = {{"a\n", true}};
  ASSERT_TRUE(writer.print(line));
  const test::Watchdog watchdog("another thread's print after a failed one");
  WriteError other;
  std::thread([&] { other = writer.print(line); }).join();
  EXPECT_FALSE(other);
  EXPECT_EQ(target.delivered, "a\n");
}

TEST(ReentrantLockTest, HolderMayRelockAndOthersWaitForTheLastUnlock) {
  const test::Watchdog watchdog("the lock's relock and unlock");
  ReentrantLock lock;
  std::atomic<bool> other_has_it{false};
  lock.lock();
  lock.lock();
  std::thread other([&] {
    lock.lock();
    other_has_it = true;
    lock.unlock();
  });
  lock.unlock();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(other_has_it) << "one unlock of two must keep the lock";
  lock.unlock();
  other.join();
  EXPECT_TRUE(other_has_it);
}

TEST(ReentrantLockTest, SerialisesManyThreads) {
  const test::Watchdog watchdog("eight threads taking the lock");
  ReentrantLock lock;
  long counter = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        lock.lock();
        lock.lock();
        ++counter;
        lock.unlock();
        lock.unlock();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(counter, 8L * 20000);
}

}  // namespace
}  // namespace kiv::ipc
