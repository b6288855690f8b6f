// Texts of the layer's and the library's status codes, and the names of board types.
#include <cstdio>
#include <cstring>

#include "VTZephrunAP/hlib.hpp"

namespace {

// Looked up by position, entry i being the text of code 1000 + i, so the order is the meaning: an
// entry added or dropped in the middle shifts every later text. The 41 entries match the bounds
// 1000 to 1040 in libraryText, which must change along with the table.
const char* const kLibrary1000[] = {
    "DSP_NO_FREE_HOST_APP_IDX",
    "DSP_BOARD_NOT_PRESENT",
    "DSP_BOARD_NOT_REGISTERED",
    "DSP_INVALID_BOARD_INDEX",
    "DSP_BOARD_IS_LOCKED",
    "DSP_PROGRAM_IS_LOCKED",
    "DSP_BOARD_NOT_LOCKED",
    "DSP_MAP_AREA_LOCKED",
    "DSP_SEMAPHORE_NOT_AVAILABLE",
    "DSP_NO_FREE_BOARD_INDEX",
    "DSP_INVALID_BOARD_TYPE",
    "DSP_PORT_ADDRESS_IN_USE",
    "DSP_NO_FREE_MEM",
    "DSP_NO_MEM_DESCRIPTOR",
    "DSP_MEMB_NOT_FOUND",
    "DSP_MEMB_NO_ACCESS",
    "DSP_INVALID_HOSTMEM_SECTION",
    "DSP_NO_MEM_ALLOCATED",
    "DSP_INVALID_TRAP",
    "DSP_TRAP_IN_USE",
    "DSP_SLAVE_TIMEOUT",
    "DSP_BLOCK_OVERFLOW",
    "DSP_STP_FAILURE",
    "DSP_ICR_FAILURE",
    "DSP_INVALID_NAME",
    "DSP_DUPLICATE_NAMES",
    "DSP_INVALID_MAPPING_ADDR",
    "DSP_INVALID_OFFSET",
    "DSP_INT_NOT_DISABLED",
    "DSP_MASTER_NOT_REGISTERED",
    "DSP_DATA_NOT_AVAILABLE",
    "DSP_TOO_MUCH_DATA",
    "DSP_INVALID_PARAMETER",
    "DSP_INVALID_MEMORY_MODULE",
    "DSP_ILLEGAL_MEMORY_SIZE",
    "DSP_NO_DEVICE_ATTACHED",
    "DSP_ACCESS_TIMEOUT",
    "DSP_PROCESSOR_NOT_RESET",
    "DSP_PROTOCOL_ERROR",
    "DSP_INVALID_BOARD_VERSION",
    "DSP_INVALID_STATE",
};
// Starts at 3001, not 3000: code 3006 reads entry 5, DSP_CONNECTION_IN_USE. The first text is 58
// characters, so with its terminator it just fits the 60-byte buffer of hlib_error_text.
const char* const kLibrary3001[] = {
    "DSP_DEVICE_DRIVER_NOT_FOUND or DSP_NOT_CONNECTED_TO_DAEMON",
    "DSP_NET_ERROR",
    "DSP_SVC_NET_ERROR",
    "DSP_INVALID_FUNCTION",
    "DSP_VXD_NOT_LOADED",
    "DSP_CONNECTION_IN_USE",
    "DSP_ALREADY_CONNECTED",
    "DSP_NOT_CONNECTED_TO_BOX",
    "DSP_TCP_NOT_LOADED",
    "DSP_ALLOC_SEL_FAILED",
    "DSP_INVALID_CLIENT",
    "DSP_LOWER_DRIVER_NOT_FOUND",
};
const char* const kLibrary4001[] = {
    "DSP_ADDRESS_ERROR",   "DSP_REENTRY_ERROR",     "DSP_INVALID_RETURN_DATA",
    "DSP_DRV_CALL_FAILED", "DSP_NOT_ENOUGH_MEMORY", "DSP_RESOURCE_CONFLICT",
};

// Null means no text of its own; hlib_error_text then chooses the fallback wording. A switch
// rather than a table because the codes have gaps, such as 2202.
const char* layerText(int code) {
  switch (code) {
    case 2000: return "VT_APPLICATION_NOT_STARTED";
    case 2004: return "VT_MEMORY_ALLOCATION_FAILED";
    case 2200: return "VT_CMD_COMMUNICATION_ERROR";
    case 2201: return "VT_CMD_ILLEGAL_HOST_INDEX";
    case 2203: return "VT_CMD_QUEUE_FULL";
    case 2204: return "VT_CMD_SERVICE_NOT_INITIALIZED";
    case 2205: return "VT_CMD_TIMEOUT";
    case 2206: return "VT_CMD_NO_SERVICE_AVAILABLE";
    case 2207: return "VT_CMD_MUTEX_TIMEOUT";
    case 2210: return "VT_CMD_REFUSED";
    case 2211: return "VT_CMD_REFUSED_SLOT_INVALID";
    case 2212: return "VT_CMD_REFUSED_SLOT_FULL";
    case 2213: return "VT_CMD_REFUSED_NO_MEMORY";
    case 2214: return "VT_CMD_REFUSED_SLOT_NOT_SERVED";
    case 2215: return "VT_CMD_REFUSED_BAD_ADDRESS";
    default: return nullptr;
  }
}

// Each range check keeps its table index in bounds, so a code in a gap, such as 1041 or 3000,
// gives null instead of a read past a table.
const char* libraryText(int code) {
  if (code == 0) return "DSP_NO_ERROR";
  if (code >= 1000 && code <= 1040) return kLibrary1000[code - 1000];
  if (code >= 3001 && code <= 3012) return kLibrary3001[code - 3001];
  if (code >= 4001 && code <= 4006) return kLibrary4001[code - 4001];
  if (code == 6000) return "DSP_LOCK_REQ_QUEUED";
  return nullptr;
}

}  // namespace

// The array size in the parameter is not enforced, since it is only a pointer here: the caller
// must supply 60 bytes. snprintf cuts longer text and always terminates it.
void hlib_error_text(int code, char buffer[60]) {
  // The whole of 2000 to 2999 belongs to the layer, so a code unknown there is not looked up in
  // the library's tables.
  const char* text = code >= 2000 && code <= 2999 ? layerText(code) : libraryText(code);
  if (text) std::snprintf(buffer, 60, "%s", text);
  else if (code > 2210 && code <= 2299) std::snprintf(buffer, 60, "VT_CMD_REFUSED (board code %ld)", 2210L - code);
  else std::snprintf(buffer, 60, "Unknown error %ld!", static_cast<long>(code));
}

void hlib_board_type_name(int board_type, char buffer[16]) {
  // Indexed by board type; the null entries at 0 and 11 hold the places so that 12 still lands on
  // VT3626.
  static const char* const names[] = {nullptr,  "VT3112", "VT3113", "VT3114", "VT3121", "VT3131", "VT6241",
                                      "VT6242", "VT3653", "VT3741", "VT3615", nullptr,  "VT3626"};
  // The range test comes before the index, and type 11 passes it but yields null, so it ends as
  // "unknown" like a type out of range.
  const char* name = board_type >= 1 && board_type <= 12 ? names[board_type] : nullptr;
  std::snprintf(buffer, 16, "%s", name ? name : "unknown");
}
