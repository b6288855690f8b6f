// Text registration entry points of the error manager, and this library's own table, which
// is registered as soon as the library is loaded so that its codes print from the start.
#include "VtErrorHandling/VtCErrorManager.h"

bool VtCErrorManager::registerMessages(const VtResText* table) { return registerModuleTexts(table); }

bool VtCErrorManager::unregisterMessages(const VtResText* table) { return unregisterModuleTexts(table); }

namespace {
__attribute__((constructor)) void registerOwnTexts() { registerModuleTexts(&errorLibraryTexts()); }
__attribute__((destructor)) void unregisterOwnTexts() { unregisterModuleTexts(&errorLibraryTexts()); }
}  // namespace
