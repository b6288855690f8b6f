/*
 * Turns a COM string collection into the parameter list for a submit, and publishes a failed
 * module creation as COM error information.
 */
#include "ModuleCalls.hpp"

#include "zpr/com/errorinfo.hpp"

namespace zpr::errmod {

CStringList stringsOf(IUnknown* strings) {
  CStringList list;
  if (!strings) return list;
  auto collection = com::ComPtr<IUnknown>(strings).query<IStringCollection>();
  std::int32_t count = 0;
  if (!collection || collection->get_Count(&count) < 0) return list;
  // The submit reads the list from its tail: the first item goes there.
  for (std::int32_t i = 0; i < std::min(count, 25); ++i) {
    com::Bstr item;
    // A failed read keeps what was gathered: if item 2 fails, items 0 and 1 are still sent.
    if (collection->get_Item(i, item.put()) < 0) break;
    list.push_front(textOf(item.get()));
  }
  return list;
}

HRESULT reportCreateFailure(const char* progId) {
  return com::reportError(com::DISP_E_EXCEPTION, std::string_view("Error module instance could not be created."),
                          std::string_view(progId));
}

}  // namespace zpr::errmod
