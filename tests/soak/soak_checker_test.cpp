// The soak's checker on outputs whose fault is known, and its lines' format.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <functional>
#include <string>
#include <vector>

#include "case_label.h"
#include "soak_checker.h"
#include "soak_lines.h"

namespace kiv::soak {
namespace {

using test::ByLabel;

// Line `seq` of writer `writer` in process `process`, as the library prints it.
std::string line(const std::string& process, const std::string& writer, std::uint64_t seq, bool send = true,
                 std::size_t pad = 3) {
  LineCall call;
  call.send = send;
  // A send's length is sign-extended and printed unsigned, so -1 becomes the 18446744073709551615
  // below. The check covers those digits, so the text written here must match what compose hashed.
  call.number = send ? -1 : -250;
  compose(call, {process, writer, seq}, pad);
  const std::string name(call.name.view());
  return send ? "Sending 18446744073709551615 bytes on channel: " + name + "\n"
              : "Receiving on channel: " + name + " (timeout: -250ms)\n";
}

TEST(SoakLines, ParseGivesBackTheIdOfEachKindOfLine) {
  for (const bool send : {true, false}) {
    // The 900 filler bytes bring the send to 988 bytes with its line feed, close under kMaxLine's
    // 1024.
    std::string text = line("r.2.1", "7h1", 123456789012ULL, send, 900);
    // parse expects no line feed. The id it returns points into `text`, which must stay unchanged
    // while the id is read.
    text.pop_back();
    const auto id = parse(text);
    ASSERT_TRUE(id) << text;
    EXPECT_EQ(id->process, "r.2.1");
    EXPECT_EQ(id->writer, "7h1");
    EXPECT_EQ(id->seq, 123456789012ULL);
    EXPECT_LE(text.size() + 1, kMaxLine);
  }
}

// Each byte of a line is covered: changed, the line no longer passes.
TEST(SoakLines, AnyChangedByteFailsTheCheck) {
  std::string text = line("r", "0", 5, false);
  text.pop_back();
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::string changed = text;
    // The replacement must differ from the byte it replaces. Neither x nor y is a hex digit, so a
    // change inside the check fails as well.
    changed[i] = changed[i] == 'x' ? 'y' : 'x';
    EXPECT_FALSE(parse(changed)) << "byte " << i << ": " << changed;
  }
}

// A process's end record with no forks and nothing else counted.
std::string end_record(const std::string& process) {
  // Ten zeros: five kinds of fork and five other totals. One fewer and record() would call it a
  // bad record.
  return "E " + process + " 0 0 0 0 0 0 0 0 0 0";
}

struct CheckerCase {
  const char* label;
  // The index is the destination's number, so at most kDestinations entries; those left out get no
  // bytes.
  std::vector<std::string> destinations;  // what each destination got, in order
  std::vector<std::string> records;       // besides "r" and its end record
  std::string verdict;                    // empty for a pass, else text one problem holds
};

class SoakChecker : public ::testing::TestWithParam<CheckerCase> {};

TEST_P(SoakChecker, FindsTheFault) {
  const CheckerCase& k = GetParam();
  Checker checker;
  for (std::size_t d = 0; d < k.destinations.size(); ++d) {
    // Cut in chunks of 7 bytes, so lines cross the chunks as they do from a pipe.
    const std::string& bytes = k.destinations[d];
    // The chunk is a temporary that dies with this statement, so feed has to copy whatever part of
    // a line it keeps.
    for (std::size_t at = 0; at < bytes.size(); at += 7) checker.feed(static_cast<int>(d), bytes.substr(at, 7));
    checker.end_of(static_cast<int>(d));
  }
  for (const std::string& r : k.records) checker.record(r);
  // The root reports and exits 0 in each case, so any problem comes from the case's own lines and
  // records.
  checker.record(end_record("r"));
  checker.ended("r", "the root", 0);
  const Verdict v = checker.verdict();
  std::string problems;
  for (const std::string& p : v.problems) problems += p + "\n";
  if (k.verdict.empty()) {
    EXPECT_TRUE(v.passed()) << problems;
  } else {
    EXPECT_FALSE(v.passed());
    // One fault may cause several problems, so only a part of the joined texts is matched. In
    // torn_line, b0 cut around a1 gives two torn lines, and then both writers have a line lost.
    EXPECT_THAT(problems, testing::HasSubstr(k.verdict));
  }
}

const std::string a0 = line("r", "1", 0), a1 = line("r", "1", 1), a2 = line("r", "1", 2);
const std::string b0 = line("r", "2h0", 0, false), b1 = line("r", "2h0", 1, false);
const std::string c0 = line("r.0", "0", 0);
const std::vector<std::string> kCounts = {"W r:1 3", "W r:2h0 2"};

// Takes `records` by value, so kCounts stays as it is for the other cases.
std::vector<std::string> with(std::vector<std::string> records, const std::vector<std::string>& more) {
  records.insert(records.end(), more.begin(), more.end());
  return records;
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, SoakChecker,
    ::testing::Values(
        CheckerCase{"whole_lines_across_destinations", {a0 + b0, a1 + b1, a2}, kCounts, ""},
        CheckerCase{"torn_line", {a0 + b0.substr(0, 20) + a1 + b0.substr(20) + a2 + b1}, kCounts, "torn or foreign"},
        CheckerCase{"one_byte_changed",
                    {a0 + a1 + b0 + b1 + a2.substr(0, 30) + "X" + a2.substr(31)},
                    kCounts,
                    "torn or foreign"},
        CheckerCase{"repeated_in_another_destination", {a0 + a1 + a2 + b0, b1 + a1}, kCounts, "r:1's line 1 again"},
        CheckerCase{
            "out_of_order_in_one_destination", {a1 + a0 + a2 + b0 + b1}, kCounts, "r:1's line 0 after its line 1"},
        CheckerCase{"lost_line", {a0 + a2 + b0 + b1}, kCounts, "the first lost is line 1"},
        CheckerCase{"line_beyond_the_reported_count",
                    {a0 + a1 + a2 + b0 + b1},
                    {"W r:1 2", "W r:2h0 2"},
                    "has line 2 but reported 2"},
        CheckerCase{"writer_not_reported", {a0 + a1 + a2 + b0 + b1}, {"W r:1 3"}, "its process did not report it"},
        CheckerCase{"child_ended_by_a_signal",
                    {a0 + a1 + a2 + b0 + b1 + c0},
                    with(kCounts, {"C r r.0 _Fork " + std::to_string(SIGABRT) + " _Fork child"}),
                    "process r.0 (_Fork child (_Fork)) ended with signal 6"},
        CheckerCase{"child_without_its_end_record",
                    {a0 + a1 + a2 + b0 + b1 + c0},
                    with(kCounts, {"C r r.0 fork 0 fork child", "W r.0:0 1"}),
                    "exited 0 without its end record"},
        CheckerCase{"child_that_reported",
                    {a0 + a1 + a2 + b0 + b1 + c0},
                    with(kCounts, {"C r r.0 fork 0 fork child", "W r.0:0 1", end_record("r.0")}),
                    ""},
        CheckerCase{"lines_of_an_unknown_process", {a0 + a1 + a2 + b0 + b1 + c0}, kCounts, "unknown process"},
        CheckerCase{"output_ends_inside_a_line", {a0 + a1 + a2 + b0 + b1.substr(0, 10)}, kCounts, "ends inside a line"},
        CheckerCase{
            "record_that_does_not_parse", {a0 + a1 + a2 + b0 + b1}, with(kCounts, {"W r:1"}), "does not parse"}),
    ByLabel());

}  // namespace
}  // namespace kiv::soak
