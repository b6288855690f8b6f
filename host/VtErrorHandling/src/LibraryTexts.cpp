// This library's own texts are registered as soon as it is loaded, so that its codes print
// with their texts from the start, whether or not a manager exists yet.
#include "VtErrorHandling/VtErrorCodes.h"

namespace {
__attribute__((constructor)) void registerOwnTexts() {
  registerModuleTexts(&errorLibraryTexts());
  registerModuleTexts(&osLayerTexts());
}
__attribute__((destructor)) void unregisterOwnTexts() {
  unregisterModuleTexts(&osLayerTexts());
  unregisterModuleTexts(&errorLibraryTexts());
}
}  // namespace
