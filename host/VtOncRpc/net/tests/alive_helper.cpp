// A second process for the alive-counter tests: binds to the table named on its command line
// and answers commands from its standard input, one line each:
//   claim <first address> <count>   claims consecutive addresses (host order), prints the indices
//   alive <address>                 prints 0 or 1
//   set <tick> <index>              prints "ok"
#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <sstream>
#include <string>

#include "AliveCounterTable.h"
#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtOncRpc/VtHIMNLAliveCounter.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  VtCErrorListPool pool(1, 4, 4, 300, 0);
  if (!vtnet::alive::useTable(pool, argv[1])) return 3;
  std::cout << "ready" << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    if (command == "claim") {
      std::uint32_t first = 0, count = 0;
      in >> first >> count;
      for (std::uint32_t i = 0; i < count; ++i)
        std::cout << createAliveCounterIndex(pool, htonl(first + i)) << (i + 1 < count ? " " : "");
      std::cout << std::endl;
    } else if (command == "alive") {
      std::uint32_t address = 0;
      in >> address;
      std::cout << VtHIMNL_isAlive(pool, htonl(address)) << std::endl;
    } else if (command == "set") {
      std::uint32_t tick = 0, index = 0;
      in >> tick >> index;
      setAliveCounter(pool, tick, index);
      std::cout << "ok" << std::endl;
    } else {
      std::cout << "?" << std::endl;
    }
  }
  return 0;
}
