// Names parameterised cases by their `label` field.
#pragma once

#include <string>

namespace kiv::test {

struct ByLabel {
  template <typename Info>
  std::string operator()(const Info& info) const {
    return info.param.label;
  }
};

}  // namespace kiv::test
