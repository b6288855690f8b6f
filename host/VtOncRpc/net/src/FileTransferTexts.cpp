// Message texts of the file-transfer operations, registered while the library is loaded.
#include "VtErrorHandling/VtCErrorManager.h"

namespace {

// The count 4 in kGroups and kTable has to match the number of texts here, so adding or removing
// one means changing all three.
const char* const kTexts[] = {
    "Internal error. Vantor Support information: Invalid file transfer handle.",
    "Internal error. Vantor Support information: Cannot execute command due to a command timeout.",
    "Communication error: Cannot perform file transfer action. Vantor Support information: Function '%1()' "
    "returned with errorcode %2",
    "Communication error: Cannot perform file transfer action. Target volume is running out of disk space.",
};
const VtResTextGroup kGroups[] = {{0, 4}};
const VtResText kTable = {kTexts, 4, kGroups, 1, 0x13500000};

// Runs when the library is loaded, before main if it is linked in.
__attribute__((constructor)) void registerTexts() {
  VtCErrorManager::getInstance(nullptr, 32);
  VtCErrorManager::registerMessages(&kTable);
}

// Withdraws the same table at unload, because its pointers lead into this library's own memory and
// would dangle once it is unmapped.
__attribute__((destructor)) void unregisterTexts() { VtCErrorManager::unregisterMessages(&kTable); }

}  // namespace
