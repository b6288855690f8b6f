// The classes the library's class objects make.
#pragma once

#include "CmnVTErrorModuleWrapper20/MessageModuleCom.hpp"

namespace zpr::errmod {
com::ComPtr<IUnknown> newMessageModuleCOMObject();
// With an outer object the result is the inner, non-delegating unknown.
HRESULT newMessageModuleImpl(IUnknown* outer, com::REFIID riid, void** out);
}  // namespace zpr::errmod
