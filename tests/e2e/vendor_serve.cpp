// The fake vendor service as a process of its own, for the end-to-end tests
// that drive the real program against it. Prints "VENDOR <base url>" once it
// serves, then answers one line per request on standard input:
//   code <email>               -> "CODE <the e-mail code, or empty>"
//   second-factor <email> on|off -> "OK"
// and ends at "quit" or at the end of its input (its parent went away).

#include <iostream>
#include <string>

#include "tests/vendor/vendor_server.hpp"

int main() {
  velmora::testing::VendorServer fake;
  // The program's ceremonies name this origin; its host is the relying party.
  fake.service().use_webauthn("velmora.app", "https://velmora.app");
  std::cout << "VENDOR " << fake.base_url() << std::endl;
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "quit") break;
    if (line.starts_with("code ")) {
      auto code = fake.service().email_code(line.substr(5));
      std::cout << "CODE " << code.value_or("") << std::endl;
    } else if (line.starts_with("second-factor ")) {
      const std::string rest = line.substr(14);
      const auto space = rest.rfind(' ');
      fake.service().require_second_factor(rest.substr(0, space), rest.substr(space + 1) == "on");
      std::cout << "OK" << std::endl;
    } else {
      std::cout << "ERR" << std::endl;
    }
  }
  return 0;
}
