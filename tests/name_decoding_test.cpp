/*
 * Checks DecodedName against four sources of truth: a table of hand-written pairs, an oracle file
 * of hex pairs, long inputs whose expected text is built in a loop, and sweeps compared with a
 * reference decoder. In the table and the sweeps the expected text also settles ownership: a name
 * that decodes to itself must not be a copy, and one that changes must be. The sweeps go through
 * decodes_like_the_reference, which puts the bytes at a chosen misalignment in one static buffer
 * and returns a result to which the caller can append the failing offset.
 */
#include "name_decoding.h"

#include <gtest/gtest.h>

#include "case_label.h"
#include "utf8_reference.h"

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace kiv::ipc {
namespace {

using test::PrintTo;

struct DecodingCase {
  const char* label;
  std::string raw;
  std::string decoded;
};

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

class Decoding : public ::testing::TestWithParam<DecodingCase> {};

TEST_P(Decoding, ReplacesMaximalSubparts) {
  const DecodingCase& c = GetParam();
  const DecodedName name(c.raw);
  EXPECT_EQ(std::string(name.text()), c.decoded);
  // No separate flag marks a case as ill-formed: equal raw and decoded bytes mean well-formed, so
  // a wrong decoded string also changes what is_copy() and the prefix check expect.
  const bool well_formed = c.raw == c.decoded;
  EXPECT_EQ(name.is_copy(), !well_formed);
  if (well_formed) {
    EXPECT_EQ(name.text().data(), c.raw.data()) << "well-formed names are used in place";
  }
  EXPECT_EQ(utf8::well_formed_prefix(c.raw) == c.raw.size(), well_formed);
}

// A sequence cut short counts as one error, so E2 82 before "A" gives one R. In F0 80 80 the first
// 80 cannot follow F0, so each of the three bytes gets its own R.
INSTANTIATE_TEST_SUITE_P(
    Names, Decoding,
    ::testing::Values(DecodingCase{"empty", "", ""}, DecodingCase{"ascii", "alpha", "alpha"},
                      DecodingCase{"line_feed", "a\nb", "a\nb"}, DecodingCase{"two_byte", "caf\xC3\xA9", "caf\xC3\xA9"},
                      DecodingCase{"four_byte_emoji", "\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
                      DecodingCase{"highest_scalar", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
                      DecodingCase{"lone_ff",
                                   "a\xFF"
                                   "b",
                                   "a" + R + "b"},
                      DecodingCase{"truncated_three_then_ascii",
                                   "\xE2\x82"
                                   "A",
                                   R + "A"},
                      DecodingCase{"overlong_four", "\xF0\x80\x80", R + R + R},
                      DecodingCase{"surrogate", "\xED\xA0\x80", R + R + R},
                      DecodingCase{"overlong_two", "\xC0\xAF", R + R},
                      DecodingCase{"above_max", "\xF4\x90\x80\x80", R + R + R + R},
                      DecodingCase{"truncated_at_end", "ab\xE2\x82", "ab" + R},
                      DecodingCase{"stray_continuations", "\x80\xBF", R + R},
                      DecodingCase{"truncated_four_then_valid",
                                   "\xF0\x9F\x98"
                                   "\xC3\xA9",
                                   R + "\xC3\xA9"},
                      DecodingCase{"ascii_block_then_invalid", std::string(40, 'x') + "\xFE", std::string(40, 'x') + R},
                      DecodingCase{"invalid_long_run", std::string(100, '\xFF'),
                                   [] {
                                     std::string s;
                                     for (int i = 0; i < 100; ++i) s += R;
                                     return s;
                                   }()}),
    test::ByLabel());

std::string from_hex(const std::string& hex) {
  std::string bytes;
  // Two digits make one byte, so "c3a9" gives C3 A9; the i + 1 bound drops an unpaired last digit
  // and handles an empty string without wrapping.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// Every case CPython's decoder produced at build time must decode identically.
TEST(DecodingOracle, MatchesCPythonOnGeneratedInputs) {
  std::ifstream cases(KIV_UTF8_ORACLE_PATH);
  ASSERT_TRUE(cases) << "missing " << KIV_UTF8_ORACLE_PATH;
  std::string raw_hex;
  std::string decoded_hex;
  std::size_t checked = 0;
  std::size_t mismatches = 0;
  while (cases >> raw_hex >> decoded_hex) {
    const std::string raw = from_hex(raw_hex);
    const DecodedName name(raw);
    ++checked;
    // The left operand comes first, so only real mismatches are counted; the first ten are
    // reported and the rest only add to the total.
    if (std::string(name.text()) != from_hex(decoded_hex) && ++mismatches <= 10) {
      ADD_FAILURE() << "input " << raw_hex << ": got a different decoding than " << decoded_hex;
    }
  }
  EXPECT_EQ(mismatches, 0u);
  // An empty or truncated file would also end with zero mismatches, so the count of checked pairs
  // has to be tested too.
  EXPECT_GT(checked, 100000u) << "the oracle file is incomplete";
}

// The copy starts at the name's length and must grow past it many times over.
TEST(DecodingGrowth, LongIllFormedNamesTripleInLength) {
  std::string raw;
  // Each five-byte group becomes nine bytes: 80 and FF turn into three bytes each, while "a" and
  // C3 A9 stay. The whole input goes from 25000 to 45000 bytes.
  for (int i = 0; i < 5000; ++i) raw += "a\x80\xC3\xA9\xFF";
  std::string expected;
  for (int i = 0; i < 5000; ++i) expected += "a" + R + "\xC3\xA9" + R;
  EXPECT_EQ(std::string(DecodedName(raw).text()), expected);
  // F5 can never start a sequence, so each byte is replaced on its own: 10001 bytes become 30003.
  const std::string all_invalid(10001, '\xF5');
  const DecodedName name(all_invalid);
  EXPECT_EQ(name.text().size(), 3 * all_invalid.size());
}

// The shortcuts (the inline test of names under 16 bytes, ASCII 64 and 16
// bytes at a time, pairs of three-byte sequences, the unchecked stretches of
// the copy) against the plain reference decoder, with one byte of interest at
// every offset and the name at several alignments.
testing::AssertionResult decodes_like_the_reference(const std::string& raw, std::size_t misalignment) {
  // The 16-byte alignment makes the misalignment argument exact. Nothing checks the bounds, so
  // raw.size() plus misalignment must stay within 4112; the largest use here is 1100 + 7.
  alignas(16) static char storage[4096 + 16];
  std::memcpy(storage + misalignment, raw.data(), raw.size());
  const DecodedName name(std::string_view(storage + misalignment, raw.size()));
  const std::string expected = reference::decode_with_replacement(raw);
  if (std::string(name.text()) != expected || name.is_copy() != (expected != raw)) {
    return testing::AssertionFailure() << raw.size() << " bytes at misalignment " << misalignment;
  }
  return testing::AssertionSuccess();
}

TEST(DecodingShortcuts, AgreeWithTheReferenceAtEveryOffset) {
  const std::vector<std::string> odd_bytes = {"\x80", "\xFF", "\xC3\xA9", "\xF0\x9F\x98\x80", "\xE2\x82"};
  // Every offset of the 16-byte words in short names at every alignment, and
  // of the 64-byte words in two long names.
  struct Shape {
    std::size_t length;
    std::vector<std::size_t> misalignments;
  };
  std::vector<Shape> shapes;
  for (std::size_t n = 0; n <= 48; ++n) shapes.push_back({n, {0, 1, 7, 15}});
  // 529 is 8 * 64 + 16 + 1 and 1100 is 17 * 64 + 12, so both lengths leave a tail after the
  // 64-byte blocks.
  for (std::size_t n : {529, 1100}) shapes.push_back({n, {0, 7}});
  for (const Shape& shape : shapes) {
    for (std::size_t misalignment : shape.misalignments) {
      ASSERT_TRUE(decodes_like_the_reference(std::string(shape.length, 'a'), misalignment));
      for (const std::string& odd : odd_bytes) {
        // Adding on the left keeps the unsigned arithmetic from wrapping when the name is shorter
        // than the odd bytes; such shapes simply run no iterations.
        for (std::size_t at = 0; at + odd.size() <= shape.length; ++at) {
          std::string raw(shape.length, 'a');
          raw.replace(at, odd.size(), odd);
          ASSERT_TRUE(decodes_like_the_reference(raw, misalignment)) << " with an odd byte at " << at;
        }
      }
    }
  }
}

TEST(DecodingShortcuts, ThreeByteRunsAgreeWithTheReference) {
  // Plain three-byte sequences take the paired scan; E0 and ED leads and
  // broken sequences must leave it at exactly the right place.
  const std::vector<std::string> odd = {
      "\xE0\xA0\x80",     "\xED\x9F\xBF",     "\xE0\x80\x80", "\xED\xA0\x80", "\xE4\xB8",    "\xEF\xBF\xBD", "a",
      "\xF0\x9F\x98\x80", "\xF4\x90\x80\x80", "\xC3\xA9",     "\xF0\x9F\x98", "\xF8\x80\x80"};
  // Zero to three ASCII bytes in front shift where the run starts, and counts of 1 to 12 give both
  // even runs and runs with one sequence left over after pairing.
  for (std::size_t lead_in = 0; lead_in < 4; ++lead_in) {
    for (std::size_t count = 1; count <= 12; ++count) {
      for (const std::string& replacement : odd) {
        for (std::size_t at = 0; at < count; ++at) {
          std::string raw(lead_in, 'a');
          for (std::size_t k = 0; k < count; ++k) raw += k == at ? replacement : "\xE4\xB8\xAD";
          for (std::size_t misalignment : {0, 3}) {
            ASSERT_TRUE(decodes_like_the_reference(raw, misalignment)) << " sequence " << at << " of " << count;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace kiv::ipc
