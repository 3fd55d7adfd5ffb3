// velarn-bench-screen: shows the busy picture on the display that DISPLAY names until its standard input ends,
// for the benchmarks whose host runs in a process of its own. Prints "shown" once the picture is up.
#include <cstdio>
#include <iostream>
#include <string>

#include "support/busy_screen.h"

int main() {
  const Velarn::Bench::BusyScreen screen;
  if (!screen.Shown()) {
    std::fputs("velarn-bench-screen: no display\n", stderr);
    return 1;
  }
  std::cout << "shown" << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  return 0;
}
