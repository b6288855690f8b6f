// The server's thread serves other clients while an engine call waits for a board. Only calls
// that cannot reach a board in conversation run inside the wait: a second command into a
// pipe (or a board transfer on the same acknowledge word) mid-reply would take the first
// one's answer. Calls on such a board, and those whose reach is not known up front (GetBoard
// may connect or check any board, the board collection checks them all), wait in the queue.
// A start of the streaming server inside such a call still gets its hand-over.
#include "BoardWaits.hpp"

#include <algorithm>
#include <thread>
#include <utility>
#include <vector>

#include "Boards.hpp"
#include "ManagerBase.hpp"
#include "ServerObject.hpp"
#include "VTZephrunAP/hlib.hpp"
#include "zpr/com/apartment.hpp"

namespace zpr::manager {
namespace {

// A wait serves for this long between two polls of the board.
constexpr com::DWORD kServeSliceMs = 1;

// Touched on the server's thread only.
std::thread::id serverThread;
std::vector<std::pair<int, int>> inConversation;  // (board index, connection type), innermost last

bool conversing(const BoardLiveness& board) {
  return std::any_of(inConversation.begin(), inConversation.end(),
                     [&](const auto& b) { return board.Reaches(b.first, b.second); });
}

bool serveDuringWait(int board, int type) {
  if (std::this_thread::get_id() != serverThread) return false;  // a host-call worker waits as before
  inConversation.emplace_back(board, type);
  const bool served = com::serveAdmittedCalls(AdmittedDuringBoardWaits, kServeSliceMs);
  inConversation.pop_back();
  return served;
}

}  // namespace

bool AdmittedDuringBoardWaits(com::IUnknown* object, const std::string& member) {
  if (dynamic_cast<VtCZephrunManager*>(object)) return member != "GetBoard" && member != "Invoke";
  if (dynamic_cast<VtCBoards*>(object)) return false;
  // Objects of the model without a board may have lost it or not have it yet: they wait.
  if (const auto* user = dynamic_cast<VtCZephrunManagerBase*>(object))
    return user->liveness() && !conversing(*user->liveness());
  // The rest (enumerators over copies, the signing service, the streaming server's
  // hand-over) reach no board.
  return true;
}

void ServeCallsDuringBoardWaits() {
  serverThread = std::this_thread::get_id();
  hlib_set_wait_hook(serveDuringWait);
}

void StopServingCallsDuringBoardWaits() { hlib_set_wait_hook(nullptr); }

}  // namespace zpr::manager
