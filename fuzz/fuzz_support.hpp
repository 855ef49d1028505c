#pragma once
// Helpers every fuzz target shares: a broken property must stop the run where the
// fuzzer can see it, and file readers need one folder for the whole run.
#include <cstdlib>

#include "support/files.hpp"

namespace morvane::fuzz_support {

inline void require(bool condition) {
  if (!condition) std::abort();
}

inline const testing_support::TempDir& scratch_folder() {
  static const testing_support::TempDir directory;
  return directory;
}

}  // namespace morvane::fuzz_support
