#include "FaultHandler.hpp"
#include "ServerMain.hpp"

int main(int argc, char** argv) {
  // The manager's fault handler: a crash leaves a dump and a report unless a debugger takes it.
  zpr::manager::installFaultHandler();
  return zprds::serverMain(argc, argv);
}
