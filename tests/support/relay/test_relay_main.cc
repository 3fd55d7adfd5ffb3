// The relay double with its relay service as a program of its own, for tests written in other languages (the
// browser tests): it listens on 127.0.0.1 at a free port, prints that port as one JSON line, pairs viewers
// with hosts until its standard input ends, then stops cleanly.
#include <iostream>
#include <string>

#include "support/relay/relay_double.h"
#include "support/relay/relay_service.h"

int main(int argc, char** /*argv*/) {
  if (argc != 1) {
    std::cerr << "usage: velarn-test-relay (ends when its standard input ends)\n";
    return 2;
  }
  Velarn::Testing::RelayDouble::Options options;
  options.record = false;  // a long run moves megabytes of frames and files
  Velarn::Testing::RelayDouble relay(options);
  Velarn::Testing::RelayService service(relay);

  std::cout << "{\"port\":" << relay.Port() << "}" << std::endl;
  std::string ignored;
  while (std::getline(std::cin, ignored)) {
  }
  relay.Shutdown();
  return 0;
}
