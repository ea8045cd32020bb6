// Numbers formatted in place against std::to_chars, at every change in the
// digit count and at the ends of both ranges, in the line and for the rules.
#include "decimal.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace kiv::ipc {
namespace {

template <typename Integer>
std::string reference(Integer value) {
  // The longest value here, 18446744073709551615, takes 20 characters, so 24 are enough. to_chars
  // writes no terminating null, so the string is built from the returned end pointer.
  char digits[24];
  return {digits, std::to_chars(digits, digits + sizeof digits, value).ptr};
}

// Writes into a guarded buffer and checks size(), the bytes and the guards.
testing::AssertionResult formats_like_to_chars(const Decimal& decimal, const std::string& expected) {
  // Output starts at offset 8, leaving eight '#' in front and 32 places from there on. A 20-digit
  // value still leaves 12 '#' behind it, so a write past either end shows up as a changed guard.
  std::string buffer(40, '#');
  char* const end = decimal.copy_to(buffer.data() + 8);
  const std::string written(buffer.data() + 8, end);
  char scratch[kPieceScratch];
  const Piece piece = decimal.piece(scratch);
  if (decimal.size() == expected.size() && written == expected && buffer.substr(0, 8) == std::string(8, '#') &&
      buffer.substr(8 + expected.size()) == std::string(40 - 8 - expected.size(), '#') && piece.bytes == expected &&
      !piece.needs_search) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "expected \"" << expected << "\", wrote \"" << written << "\", size "
                                     << decimal.size() << ", piece \"" << piece.bytes << "\"";
}

std::vector<std::uint64_t> unsigned_values() {
  // The widening comes before the addition, since in 32 bits the sum would wrap to 0.
  std::vector<std::uint64_t> values = {0, std::numeric_limits<std::uint32_t>::max(),
                                       std::uint64_t{std::numeric_limits<std::uint32_t>::max()} + 1,
                                       std::numeric_limits<std::uint64_t>::max()};
  for (std::uint64_t power = 1; power <= 10000000000000000000ULL; power *= 10) {
    values.insert(values.end(), {power - 1, power, power + 1, 2 * power - 1, 9 * power});
    // At 10^19 the next multiplication would wrap, and the loop condition alone would not stop it.
    // In that last round 2 * power - 1 and 9 * power do wrap, which merely adds other valid 64-bit
    // values.
    if (power > std::numeric_limits<std::uint64_t>::max() / 10) break;
  }
  // Shifting 2^63 left once more gives 0, which ends the loop.
  for (std::uint64_t bit = 1; bit != 0; bit <<= 1) values.insert(values.end(), {bit - 1, bit, bit + 1});
  for (std::uint64_t v = 0; v < 1000; ++v) values.push_back(v);
  return values;
}

TEST(Decimal, UnsignedValuesMatchToChars) {
  for (std::uint64_t value : unsigned_values()) {
    ASSERT_TRUE(formats_like_to_chars(Decimal(value), reference(value))) << " for " << value;
  }
}

TEST(Decimal, SignedValuesMatchToChars) {
  std::vector<std::int32_t> values = {std::numeric_limits<std::int32_t>::min(),
                                      std::numeric_limits<std::int32_t>::min() + 1,
                                      std::numeric_limits<std::int32_t>::max()};
  for (std::int32_t power = 1; power <= 1000000000; power *= 10) {
    values.insert(values.end(), {power - 1, power, power + 1, -power + 1, -power, -power - 1});
    // Leaves before power *= 10 could overflow a signed 32-bit integer, which is undefined
    // behaviour.
    if (power == 1000000000) break;
  }
  for (std::int32_t v = -1000; v <= 1000; ++v) values.push_back(v);
  for (std::int32_t value : values) {
    ASSERT_TRUE(formats_like_to_chars(Decimal(value), reference(value))) << " for " << value;
  }
}

}  // namespace
}  // namespace kiv::ipc
