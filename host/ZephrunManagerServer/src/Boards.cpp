/*
 * Turns client requests for boards into one shared object per board name. The server object's
 * GetBoard splits "platform/board" at the last slash; with a platform, ConnectPlatform runs the
 * platform tool and connects the boards it lists before the requested one is looked up. The
 * collection answers with a valid or still connecting board of that name, or else connects a new
 * one and adds it. Its Execute is the polling pass, which lets the boards report their state and
 * then removes the invalid ones.
 */
#include "Boards.hpp"

#include <cstdio>

#include "ServerModule.hpp"
#include "ServerObject.hpp"
#include "ToolRunner.hpp"

namespace zpr::manager {

using com::E_POINTER;
using com::S_OK;

// Dispatch id 0 is automation's default member, so a client can index the collection without
// naming Item.
const com::InterfaceInfo& IRTBoards::info() {
  static const com::InterfaceInfo table{IRTBoards::iid,
                                        "IRTBoards",
                                        {
                                            com::member<&IRTBoards::Item>(0, "Item"),
                                            com::propget<&IRTBoards::get_Count>(1, "Count"),
                                            com::propget<&IRTBoards::get__NewEnum>(com::DISPID_NEWENUM, "_NewEnum"),
                                        }};
  return table;
}

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\r\n\v\f";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  // A non-blank character exists here, so the second search cannot fail. For "  ab " first is 2
  // and the last is 3, which gives a length of 2.
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The platform's name is the whole first field: a line of "Rig10" is not one of "Rig1".
std::vector<std::string> platformBoards(const std::string& output, const std::string& platform) {
  std::size_t begin = 0;
  // A last line without a newline sets end to the output's size and begin one past it, which ends
  // the loop.
  while (begin <= output.size()) {
    std::size_t end = output.find('\n', begin);
    if (end == std::string::npos) end = output.size();
    const std::string line = output.substr(begin, end - begin);
    begin = end + 1;
    // Without a '$' the search gives npos and the whole line is compared with the platform's name.
    if (trimmed(line.substr(0, line.find('$'))) != platform) continue;
    std::vector<std::string> fields;
    std::size_t at = 0;
    while (at <= line.size()) {
      // "Rig1$A; B;;$C" splits into Rig1, A, B, two empty pieces and C; the empty ones are skipped
      // and the platform is erased below, leaving A, B, C.
      std::size_t next = line.find_first_of("$;", at);
      if (next == std::string::npos) next = line.size();
      if (std::string f = trimmed(line.substr(at, next - at)); !f.empty()) fields.push_back(std::move(f));
      at = next + 1;
    }
    if (!fields.empty()) fields.erase(fields.begin());  // the platform itself
    return fields;
  }
  return {};
}

// ---- the collection --------------------------------------------------------------------

namespace {
// Before any work on it: a name far beyond any board's is refused with its length only.
HRESULT refuseLongName(std::size_t length) {
  char text[256];
  std::snprintf(text, sizeof text,
                "Could not access processor board/system. The processor board/system name is too long: %zu "
                "characters, at most %zu.",
                length, kMaxBoardNameText);
  return ZPRCreateError(31, std::string(text));
}
}  // namespace

HRESULT VtCBoards::GetBoard(BSTR name, IRTBoard** board) {
  if (com::SysStringLen(name) > kMaxBoardNameText) {
    if (board) *board = nullptr;
    return refuseLongName(com::SysStringLen(name));
  }
  return GetBoard(com::utf8FromBstr(name), board);
}

HRESULT VtCBoards::GetBoard(const std::string& rawName, IRTBoard** board) {
  if (!board) return E_POINTER;
  *board = nullptr;
  if (rawName.size() > kMaxBoardNameText) return refuseLongName(rawName.size());
  const std::string name = trimmed(rawName);
  if (name.empty()) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "Could not access processor board/system '%s'. The processor board/system name is invalid.",
                  name.c_str());
    return ZPRCreateError(31, std::string(text));
  }
  // Boards found by name are those still valid; a board whose check cannot be made in this
  // pass is still the board of its name.
  for (auto& e : items_) {
    VtCBoard* b = objectOf(e);
    // A board already marked invalid is passed over, so a new object can be connected under its
    // name while the old one waits for Execute to remove it.
    if (!b || !b->validFlag() || b->GetName() != name) continue;
    ZPRTrace("board is exist in board collection: %s", name.c_str());
    if (HRESULT hr = b->IsValid(true); com::FAILED(hr)) return hr;
    return e->QueryInterface(IRTBoard::iid, reinterpret_cast<void**>(board));
  }
  // The board returned here may still be inside FinalConstruct, further up the same call stack.
  for (auto& c : connecting_)
    if (c->GetName() == name) return c->QueryInterface(IRTBoard::iid, reinterpret_cast<void**>(board));
  ZPRSubmitInfo(7, name);
  auto created = com::makeObject<VtCBoard>();
  created->Initialize(name, -1, nullptr);
  // Listed before FinalConstruct, whose waits can serve another GetBoard for this name. It is
  // taken out by value, not by position, and before the result is tested, so a failed connect
  // leaves no entry behind.
  connecting_.push_back(created);
  const HRESULT connected = created->FinalConstruct();
  std::erase(connecting_, created);
  if (com::FAILED(connected)) return connected;
  Add(created.get());
  return created->QueryInterface(IRTBoard::iid, reinterpret_cast<void**>(board));
}

// Each board is asked first with its report on, so that a board that went away since the
// last pass says why (error 24 or 103) before the pass removes it.
HRESULT VtCBoards::Execute() {
  HRESULT last = S_OK;
  // The loop walks a copy, so a change to items_ during a board's Execute cannot invalidate its
  // iterators.
  const std::vector<Element> boards = items_;
  for (auto& e : boards) {
    VtCBoard* b = objectOf(e);
    if (!b) continue;
    last = b->Execute();
    // A failure is raised and the loop goes on, so one lost board does not keep the others from
    // being asked.
    if (com::FAILED(last)) RaiseComError(last);
  }
  RemoveInvalidObjects();
  return last;
}

// ---- the server object's side ------------------------------------------------------------

HRESULT VtCZephrunManager::GetBoard(BSTR name, IDispatch** board) {
  if (board) *board = nullptr;
  if (com::SysStringLen(name) > kMaxBoardNameText) return RaiseComError(refuseLongName(com::SysStringLen(name)));
  const std::string text = com::utf8FromBstr(name);
  ZPRSubmitInfo(6, text);
  if (!boards_) return E_POINTER;
  if (!board) return E_POINTER;
  std::string boardName = text;
  // "Rig1/B2" gives platform "Rig1" and board "B2"; "a/b/c" gives platform "a/b" and board "c".
  if (const auto slash = text.rfind('/'); slash != std::string::npos) {
    boardName = text.substr(slash + 1);
    if (HRESULT hr = ConnectPlatform(text.substr(0, slash), boardName); com::FAILED(hr)) return RaiseComError(hr);
  }
  // The reference that QueryInterface takes for found passes to the caller, so it is not released
  // here.
  IRTBoard* found = nullptr;
  if (HRESULT hr = boards_->GetBoard(boardName, &found); com::FAILED(hr)) return RaiseComError(hr);
  *board = found;
  return S_OK;
}

HRESULT VtCZephrunManager::ConnectPlatform(const std::string& rawPlatform, const std::string& rawBoard) {
  ZPRSubmitInfo(110, rawPlatform);
  const std::string platform = trimmed(rawPlatform), board = trimmed(rawBoard);
  std::vector<std::string> fields;
  if (HRESULT hr = RunPlatformTool(platform, fields); com::FAILED(hr)) return RaiseComError(hr);
  HRESULT result = S_OK;
  com::ComPtr<com::IErrorInfo> firstError;  // each GetBoard publishes its own failure
  bool listed = false;
  // Listed boards are connected whether or not they were requested. With A, B, C listed and B
  // requested, a failure of A still lets B and C be tried, but A's error is returned; a failure of
  // B stops before C.
  for (const auto& raw : fields) {
    const std::string field = trimmed(raw);
    const bool requested = field == board;
    listed = listed || requested;
    com::ComPtr<IDispatch> connected;
    const HRESULT hr = GetBoard(com::Bstr(field).get(), connected.put());
    if (!com::FAILED(hr)) continue;
    // The first failure is the platform's; one of the requested board ends the loop.
    if (!com::FAILED(result)) {
      result = hr;
      // GetErrorInfo takes the error object off the thread, so that a later GetBoard cannot
      // replace it; it is put back after the loop to match the returned code.
      com::GetErrorInfo(0, firstError.put());
    }
    if (requested) break;
  }
  if (com::FAILED(result)) {
    com::SetErrorInfo(0, firstError.get());
    return result;
  }
  // Tested after the loop, so the platform's boards are already connected when error 109 says that
  // the requested one is not among them.
  if (!board.empty() && !listed) return RaiseComError(ZPRCreateError(109, board, platform));
  return S_OK;
}

HRESULT VtCZephrunManager::RunPlatformTool(const std::string& platform, std::vector<std::string>& boards) {
  boards.clear();
  std::string out, err;
  std::int32_t code = 0;
  if (com::FAILED(RunExternalTool(zpr::manager::platformManagerPath(), {"-p"}, true, out, err, code,
                                  platformManagerTimeoutMs()))) {
    char text[64];
    std::snprintf(text, sizeof text, "Code: %i,\nText: ", int(code));
    return ZPRCreateError(111, std::string(text) + out);
  }
  ZPRTrace("%s", out.c_str());
  boards = platformBoards(out, platform);
  // platformBoards gives an empty list both for an unlisted platform and for one without boards;
  // either becomes error 108.
  if (boards.empty()) return ZPRCreateError(108, platform);
  return S_OK;
}

// Without a collection there is nothing to poll, which counts as success, whereas GetBoard answers
// E_POINTER.
HRESULT VtCZephrunManager::PollBoards() { return boards_ ? boards_->Execute() : S_OK; }

}  // namespace zpr::manager
