// Names and prints parameterised cases by their `label` field.
#pragma once

#include <concepts>
#include <ostream>
#include <string>
#include <string_view>

namespace kiv::test {

template <typename Case>
concept Labelled = requires(const Case& c) {
  { c.label } -> std::convertible_to<std::string_view>;
};

struct ByLabel {
  template <typename Info>
  std::string operator()(const Info& info) const {
    return info.param.label;
  }
};

// Names the two cases of ::testing::Bool() by what false and true stand for.
// In parentheses where it is given, as the gtest macros split their arguments at its commas.
struct ByBool {
  const char* if_false;
  const char* if_true;

  template <typename Info>
  std::string operator()(const Info& info) const {
    return info.param ? if_true : if_false;
  }
};

// gtest shows a case by its label, not its bytes. It finds PrintTo only in
// the case's own namespace, so each test namespace brings this one in with
// `using test::PrintTo;` (a using-directive would not do).
template <Labelled Case>
void PrintTo(const Case& c, std::ostream* os) {
  *os << std::string_view(c.label);
}

}  // namespace kiv::test
