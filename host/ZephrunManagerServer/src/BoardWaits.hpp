// Calls served while an engine call on the server's thread waits for its board. A board that
// does not answer would otherwise hold every client for the engine client's whole wait.
#pragma once

#include <string>

#include "zpr/com/unknown.hpp"

namespace zpr::manager {

// From now on the calling thread (the server's) serves, inside its board waits, the calls
// that touch no board in conversation; everything else waits for its turn after the wait.
void ServeCallsDuringBoardWaits();
void StopServingCallsDuringBoardWaits();

// Whether a call on the object may run while the boards in conversation wait (the gate's rule).
bool AdmittedDuringBoardWaits(com::IUnknown* object, const std::string& member);

}  // namespace zpr::manager
