// The pure UTF-8 functions on their own; the decoded name's tests cover them
// through every shortcut against the reference decoder.
#include "utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace kiv::ipc::utf8 {
namespace {

TEST(Runs, SplitAtEachIllFormedSubpart) {
  const std::string bytes =
      "ok\xE2\x82"
      "A";
  const utf8::Run first = next_run(bytes);
  EXPECT_EQ(first.well_formed, 2u);
  EXPECT_EQ(first.ill_formed, 2u);
  const utf8::Run last = next_run(std::string_view(bytes).substr(4));
  EXPECT_EQ(last.well_formed, 1u);
  EXPECT_EQ(last.ill_formed, 0u);
}

struct SequenceCase {
  const char* bytes;
  std::size_t length;
  bool well_formed;
};

// Each lead byte's own range for the second byte, just inside and just outside.
TEST(Sequences, HonourEachLeadBytesRange) {
  const SequenceCase cases[] = {
      {"\x7F", 1, true},
      {"\x80", 1, false},
      {"\xC1\xBF", 1, false},
      {"\xC2\x80", 2, true},
      {"\xE0\xA0\x80", 3, true},
      {"\xE0\x9F\x80", 1, false},
      {"\xED\x9F\xBF", 3, true},
      {"\xED\xA0\x80", 1, false},
      {"\xF0\x90\x80\x80", 4, true},
      {"\xF0\x8F\x80\x80", 1, false},
      {"\xF4\x8F\xBF\xBF", 4, true},
      {"\xF4\x90\x80\x80", 1, false},
      {"\xF5\x80\x80\x80", 1, false},
      {"\xE2\x82", 2, false},
      {"\xF0\x9F\x98", 3, false},
      {"\xE2\x82\x41", 2, false},
  };
  for (const SequenceCase& c : cases) {
    const std::string bytes = c.bytes;
    const Sequence sequence = inspect_sequence(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    EXPECT_EQ(sequence.length, c.length) << testing::PrintToString(bytes);
    EXPECT_EQ(sequence.well_formed, c.well_formed) << testing::PrintToString(bytes);
  }
}

// The inline shortcut for short ASCII names against the scan it stands in
// for, at every length it takes and with any byte out of ASCII anywhere.
TEST(WellFormedPrefix, ShortcutAgreesWithTheScan) {
  for (std::size_t n = 0; n < 20; ++n) {
    for (std::size_t at = 0; at <= n; ++at) {
      for (const char odd : {'\x80', '\xC3', '\xFF', '\x7F'}) {
        std::string bytes(n, 'a');
        if (at < n) bytes[at] = odd;
        const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
        ASSERT_EQ(well_formed_prefix(bytes), scan_well_formed(p, n)) << testing::PrintToString(bytes);
      }
    }
  }
}

}  // namespace
}  // namespace kiv::ipc::utf8
