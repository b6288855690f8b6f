// Message texts of module 0x125, registered while the library is loaded.
#include "VtErrorHandling/VtCErrorManager.h"

namespace {

// Holds the texts for one block of error codes and ties their registration with VtCErrorManager to
// the lifetime of the library. A text's position in the array is its offset from the base code in
// kTable, so entry 43 (0x2B) belongs to 0x1250002B. Add new texts at the end, because inserting or
// removing one in the middle shifts every later code. The table goes to the manager when the
// library loads and is withdrawn when it unloads, with no call needed from other code. Keep the %1
// and %2 markers when rewording a text.
const char* const kTexts[] = {
    "Internal error. Vantor Support information: Cannot register real-time application.",                // 0x12500000
    "Internal error. Vantor Support information: Cannot initialize real-time application.",              // 0x12500001
    "Cannot load real-time application.",                                                                // 0x12500002
    "Internal error. Vantor Support information: Cannot apply real-time application.",                   // 0x12500003
    "Cannot start real-time application.",                                                               // 0x12500004
    "Cannot stop real-time application.",                                                                // 0x12500005
    "Cannot unload real-time application.",                                                              // 0x12500006
    "Internal error. Vantor Support information: Error occurred in receiving application information.",  // 0x12500007
    "Internal error. Vantor Support information: Cannot create command channel client.",                 // 0x12500008
    "Internal error. Vantor Support information: Cannot delete command channel client.",                 // 0x12500009
    "Internal error. Vantor Support information: Cannot perform remote call via command channel. Perhaps target system does not support function %1. Update target system for full functionality.",  // 0x1250000A
    "Internal error. Vantor Support information: Cannot create file-transfer client.",                  // 0x1250000B
    "Internal error. Vantor Support information: Cannot delete file-transfer client.",                  // 0x1250000C
    "Cannot transfer real-time application binary.",                                                    // 0x1250000D
    "Internal error. Vantor Support information: Cannot set command channel configuration parameter.",  // 0x1250000E
    "Internal error. Vantor Support information: Cannot establish command channel.",                    // 0x1250000F
    "Internal error. Vantor Support information: Cannot clear command channel result.",                 // 0x12500010
    "Internal error. Vantor Support information: Cannot perform task update call.",                     // 0x12500011
    "Internal error. Vantor Support information: Invalid parameter size.",                              // 0x12500012
    "Internal error. Vantor Support information: Invalid parameter type.",                              // 0x12500013
    "Internal error. Vantor Support information: Invalid parameter.",                                   // 0x12500014
    "Internal error. Vantor Support information: Invalid application state.",                           // 0x12500015
    "Internal error. Vantor Support information: Cannot receive information about loaded real-time application.",  // 0x12500016
    "Internal error. Vantor Support information: Cannot create event filter handle.",                 // 0x12500017
    "Internal error. Vantor Support information: Cannot set filter parameter.",                       // 0x12500018
    "Internal error. Vantor Support information: Cannot apply filter settings.",                      // 0x12500019
    "Internal error. Vantor Support information: Cannot create event client handle.",                 // 0x1250001A
    "Internal error. Vantor Support information: Cannot register event client call-back.",            // 0x1250001B
    "Internal error. Vantor Support information: Cannot delete event filter handle.",                 // 0x1250001C
    "Internal error. Vantor Support information: Invalid real-time application identifier.",          // 0x1250001D
    "Internal error. Vantor Support information: Cannot unregister event client call-back.",          // 0x1250001E
    "Internal error. Vantor Support information: Cannot delete event client handle.",                 // 0x1250001F
    "Internal error. Vantor Support information: Cannot signal event.",                               // 0x12500020
    "Internal error. Vantor Support information: Cannot reset event.",                                // 0x12500021
    "Internal error. Vantor Support information: Cannot close event handle.",                         // 0x12500022
    "Internal error. Vantor Support information: Error occurred while waiting for event.",            // 0x12500023
    "Internal error. Vantor Support information: Function was called with an invalid argument.",      // 0x12500024
    "Internal error. Vantor Support information: Error occurred during application status request.",  // 0x12500025
    "Internal error. Vantor Support information: Cannot register HostInterfaceManager events.",       // 0x12500026
    "Internal error. Vantor Support information: Cannot unregister HostInterfaceManager events.",     // 0x12500027
    "Internal error. Vantor Support information: Cannot set real-time application parameter.",        // 0x12500028
    "Internal error. Vantor Support information: Cannot retrieve access ID from HostInterfaceManager AccessRestriction Handle.",  // 0x12500029
    "Internal error. Vantor Support information: Cannot claim requested AccessRestriction level.",  // 0x1250002A
    "The real-time application binary was not found at the specified path (Detail: %1)",            // 0x1250002B
    "Internal error. Vantor Support information: Cannot receive event.",                            // 0x1250002C
    "Internal error. Vantor Support information: Cannot create event receive thread.",              // 0x1250002D
    "Internal error. Vantor Support information: Cannot delete event receive thread.",              // 0x1250002E
    "Cannot reset real-time environment.",                                                          // 0x1250002F
    "Internal error. Vantor Support information: Cannot download additional file. See message log for further information.",  // 0x12500030
    "Unknown type of additional data file. Make sure you select a valid file type.",  // 0x12500031
    "The file was not found at the specified path (Detail: %1)",                      // 0x12500032
    "Internal error. Vantor Support information: Cannot create application group handle. Real-time environment reported error(s). See message log for further information.",  // 0x12500033
    "Cannot register real-time application. Invalid application group handle used (applications count: %1, application number: %2). Current real-time environment firmware version does not support application groups with multiple real-time applications.",  // 0x12500034
    "Configuration error. Cannot create application group handle. Current real-time environment firmware version does not support application groups with multiple real-time applications.",  // 0x12500035
    "Internal error. Vantor Support information: Cannot read available CPU core IDs. Real-time environment reported error(s). See message log for further information.",  // 0x12500036
};
// Catches a count that no longer fits the array, for example after a dropped comma: the compiler
// would join two neighbouring literals into one text, leaving 54 entries and shifting the codes
// behind them. Two swapped entries still pass, so the order has to be checked against the code
// beside each text. The last code ends in 0x36, which is 54, and counting from zero that gives 55
// texts.
static_assert(sizeof kTexts / sizeof kTexts[0] == 55);
// One group covers the whole array, since the codes run from 0x00 to 0x36 without a gap. The 55
// here must change together with the one in the assertion and the one in kTable; the assertion
// compares the array only with its own literal, not with these two.
const VtResTextGroup kGroups[] = {{0, 55}};
// Ties the texts, their count, the single entry of kGroups and the first code together. The base
// is the module number 0x125 shifted left by 20 bits, which leaves the low bits for the position
// in kTexts: 0x12500000 + 0x0A gives 0x1250000A, the text about the failed remote call. Changing
// the base renumbers all messages at once.
const VtResText kTable = {kTexts, 55, kGroups, 1, 0x12500000};

// The constructor attribute makes the loader run this when the library is loaded, or before main
// if the code is linked into the program. Nothing calls it by name, and the unnamed namespace
// hides it from other source files.
__attribute__((constructor)) void registerTexts() {
  // The result is discarded, so the call is made for its effect alone. It comes ahead of
  // registerMessages, which is called on the class and takes no instance; keep this order.
  VtCErrorManager::getInstance(nullptr, 32);
  // Passes the address of kTable, which has static storage and so stays valid for as long as the
  // library is loaded.
  VtCErrorManager::registerMessages(&kTable);
}

// Counterpart of registerTexts, run when the library is unloaded or the process exits. It passes
// the same address that was registered. The table and its strings live in the library's own
// memory, so a pointer to them kept beyond the unload would dangle; any change to what
// registerTexts registers needs its match here.
__attribute__((destructor)) void unregisterTexts() { VtCErrorManager::unregisterMessages(&kTable); }

}  // namespace
