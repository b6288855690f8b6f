// The process's error manager. This header grows with the manager; the text registration
// entry points every host library calls at load and unload are here first.
#pragma once

#include "VtErrorCodes.h"
#include "VtErrorHandlingApi.h"

class VTERR_API VtCErrorManager {
 public:
  // Stores the table in its module's registry slot, replacing an earlier one.
  static bool registerMessages(const VtResText* table);
  // Clears the table pointer of the table's module slot.
  static bool unregisterMessages(const VtResText* table);
};
