// A library that registers the texts of its module while it is loaded, as host libraries do.
#include "VtErrorHandling/VtCErrorManager.h"

namespace {
const char* const kTexts[] = {"", "", VTERR_TEST_MODULE_TEXT};
const VtResTextGroup kGroups[] = {{0, 1}, {0, 3}};
const VtResText kTable = {kTexts, 3, kGroups, 2, VTERR_TEST_MODULE << 20};

__attribute__((constructor)) void load() { VtCErrorManager::registerMessages(&kTable); }
__attribute__((destructor)) void unload() { VtCErrorManager::unregisterMessages(&kTable); }
}  // namespace
