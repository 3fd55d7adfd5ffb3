// Holds the system's name lookups of names under "held.invalid" until the test lets them go (they
// then fail as unknown names), as a name server that does not answer would. The program in which
// this is linked calls the getaddrinfo defined here; every other name goes to the C library's own.
#pragma once

namespace Velarn::Testing {

// The domain whose names are held.
inline constexpr const char* kHeldDomain = "held.invalid";

class LookupHold {
 public:
  LookupHold() = default;
  LookupHold(const LookupHold&) = delete;
  LookupHold& operator=(const LookupHold&) = delete;
  // Lets every held lookup go.
  ~LookupHold();

  // How many lookups wait in the hold now.
  [[nodiscard]] static int Waiting();
};

}  // namespace Velarn::Testing
