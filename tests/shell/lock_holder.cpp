// Takes the single-instance lock in the folder named by its argument, says so
// on standard output, then holds it until standard input closes (or the
// process is killed). Exit status 3 when the lock is held elsewhere.
#include <iostream>
#include <string>

#include "common/errors.hpp"
#include "shell_core/instance_lock.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  try {
    auto handle = velgora::acquire_instance(argv[1]);
    std::cout << "held" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  } catch (const velgora::OperationFailed& e) {
    std::cout << e.what() << std::endl;
    return 3;
  }
}
