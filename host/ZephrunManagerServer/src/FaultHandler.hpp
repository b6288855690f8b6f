// The program fault handler: on the first fatal signal the process writes a dump of its own
// format (signal, registers, backtrace, memory map) into the temporary folder, describes it
// in a UTF-16LE program-fault XML file and has the installation manager DeployKeeper started
// with "/ProgramFault:<file>". The crash path does only async-signal-safe work and neither
// allocates nor forks (the heap may be what failed): every path and text it needs is prepared
// at installation, and DeployKeeper is started by a reporter process made then. The manager
// and the data streaming server install the same handler.
#pragma once

#include <string>

namespace zpr::manager {

struct FaultHandlerSettings {
  std::string productName;      // at most 64 characters; empty leaves the element out
  std::string temporaryFolder;  // empty: TMPDIR, else /tmp
  std::string deployKeeper;     // empty: the common program files folder's DeployKeeper
};

// False when a debugger is attached (crashes go to it) or the handler cannot be set up.
bool installFaultHandler(const FaultHandlerSettings& settings = {});

// <common program files>/Vantor/DeployKeeper/bin/DeployKeeper, the folder from
// ZPR_COMMON_PROGRAM_FILES (else /opt); empty when there is none.
std::string deployKeeperPath();

// The program-fault file's bytes (UTF-16LE, no byte-order mark) for the given values; empty
// values leave their elements out.
std::string programFaultXml(const std::string& productName, const std::string& modulePath, const std::string& dumpPath);

}  // namespace zpr::manager
