// The ten common texts and the text table of module 1 (this library).
#include "MessageTexts.h"

#include <iterator>

#include "VtErrorHandling/VtErrorCodes.h"

namespace {

// Holds the wording of error messages as constant tables, found by number rather than by name. The
// common texts are a plain array indexed by the number in a code. Module texts take two steps: a
// group entry gives the first index and the count, and the message number is added to that index.
// lookupMessageText in ModuleRegistry.cpp does this walk, reaching a module table once
// registerModuleTexts has stored its address. Position is therefore meaning: a moved entry changes
// what existing codes say.
constexpr const char* kCommonTexts[] = {
    "Internal error. Vantor Support information: NULL pointer error. Pointer '%1' should point to a valid memory address.",
    "Memory allocation failed. Probably not enough memory available for requested operation.",
    "Internal error. Vantor Support information: Mutex initialization failed.",
    "Internal error. Vantor Support information: Mutex lock operation failed",
    "Internal error. Vantor Support information: Mutex unlock operation failed.",
    "Internal error. Vantor Support information: Parameter '%1' has the invalid value '%2'.",
    "Internal error. Vantor Support information: Could not read memory position \"%1\".",
    "Internal error. Vantor Support information: Could not write memory position '%1'.",
    "Internal error. Vantor Support information: Parameter \"%1\" could not be set.",
    "Internal error. Vantor Support information: Parameter \"%1\" could not be read.",
};

// One flat list with the groups laid end to end, so an inserted text shifts the start of the
// groups behind it and kModule1Groups must follow. A group without text keeps one empty entry as
// its place holder. The entries of group 2 match the kRecordCode + 0 to + 4 reports in
// MessageWire.cpp.
constexpr const char* kModule1Texts[] = {
    // group 0: the error manager
    "Message cannot be sent due to a message buffer underflow. All %1 message(s) already in use.",
    "Log file could not be created.",
    "Message buffer could not be created.",
    "The generic master error list used during program/process initialization contained at errors.",
    // group 1: host message functions carry their own text
    "",
    // group 2: message record reader
    "Could not deserialize message from buffer at %1: Version mismatch: should be %2, is %3",
    "Could not deserialize message from buffer at %1: remaining header bytes mismatch: should be %2, is %3",
    "Could not deserialize message from buffer at %1: create additional parameter array failed",
    "Could not deserialize message from buffer at %1: detected a superflous fixed string at index %2",
    "Could not deserialize message from buffer at %1: remaining bytes mismatch: should be %2, is %3",
    // group 3
    "",
    // group 4: error-list record
    "Could not serialize message with index %1 contained in ErrorList at %2: pointer to the message was NULL.",
    "Could not deserialize buffer at %1 into an ErrorList: ClassID mismatch: should be %2, is %3.",
    "Could not deserialize buffer at %1 into an ErrorList: Version mismatch: should be %2, is %3.",
    "Could not deserialize buffer at %1 into an ErrorList: remaining header bytes count mismatch, should be 0, is %2",
    "Could not deserialize error %1 from buffer at %2 into an ErrorList: ClassID mismatch: should be %3, is %4",
    "Error while deserializing buffer at %1 into an ErrorList: remaining byte count mismatch, expected %2, is %3",
    "Error while deserializing buffer at %1 into an ErrorList: termination bytes mismatch",
    // groups 5 to 9
    "",
    "",
    "",
    "",
    "",
    // group 10: exceptions and terminate handling
    "An unexpected run-time exception occurred. Process will be terminated.",
    "'Unexpected ''%1'' exception signalled. Process will be terminated.'",
    "Performing default terminate handling for process %1...",
    "Maximum number of terminate handler installed. Could not register the additional handler.",
    // group 11: sending error lists
    "The error list could not be sent due to a send buffer overflow.",
    "The error list could not be sent due to an access violation to the send buffer.",
    "The error list could not be sent because no new error list is available: The given error list was reset for reuse.",
    "ErrorList buffer could not be created.",
};
// A forgotten comma would join two neighbouring literals and leave 30 entries; this stops the
// build then. Swapped entries pass unnoticed.
static_assert(std::size(kModule1Texts) == 31);

// Pairs of first index and count, indexed by group number. Group 4, number 2 reads {11, 7} and
// gives text 13, the ErrorList version mismatch; number 7 is outside the count and yields "".
constexpr VtResTextGroup kModule1Groups[] = {
    {0, 4}, {4, 1}, {5, 5}, {10, 1}, {11, 7}, {18, 1}, {19, 1}, {20, 1}, {21, 1}, {22, 1}, {23, 4}, {27, 4},
};
static_assert(std::size(kModule1Groups) == 12);

// The module code selects the registry slot that this table is stored in.
constexpr VtResText kModule1Table = {
    kModule1Texts,
    static_cast<std::uint32_t>(std::size(kModule1Texts)),
    kModule1Groups,
    static_cast<std::uint32_t>(std::size(kModule1Groups)),
    VtNMessageCode::moduleCode(1),
};

// Module 8, the operating-system layer: the two codes this build raises.
constexpr const char* kModule8Texts[] = {
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "Initialization error. Vantor Support information: Cannot map memory area %2 to given virtual address %1.",
    "",
    "",
    "Initialization error. Vantor Support information: Cannot allocate contiguous memory (resource '%1', size %2).",
};
// A single group whose number equals the array index. The empty entries hold numbers 10 and 13 in
// place.
constexpr VtResTextGroup kModule8Groups[] = {{0, 14}};
// The 14 here and in the group are written by hand and must follow the array, since the lookup
// checks its index against them alone.
constexpr VtResText kModule8Table = {kModule8Texts, 14, kModule8Groups, 1, VtNMessageCode::moduleCode(8)};

}  // namespace

namespace vterr::detail {
// Number 9 gives the last text, 10 already the empty string. The result is not null, so it can go
// straight to string functions.
const char* commonText(std::uint32_t number) { return number < std::size(kCommonTexts) ? kCommonTexts[number] : ""; }
}  // namespace vterr::detail

// The registry keeps the address it is given, so the table has to outlive its registration; static
// storage provides that.
const VtResText& errorLibraryTexts() { return kModule1Table; }
const VtResText& osLayerTexts() { return kModule8Table; }
