/* The trigger-equation evaluators as they were before reads were held to board memory
 * (only a null address reads 0), under other names: the anchor the checked evaluators are
 * measured against in the same run. */
#include "zpr_sim.h"

#define sim_mem_is_board(p, len) ((void)(p), (void)(len), 1)
#define VtRpnEqn_GetVariable unchecked_VtRpnEqn_GetVariable
#define VtRpnEqn_UInt32ToFloat64 unchecked_VtRpnEqn_UInt32ToFloat64
#define VtRpnEqn_SwapBytes unchecked_VtRpnEqn_SwapBytes
#define VtRpnEqn_FixedAddressesOnBoard unchecked_VtRpnEqn_FixedAddressesOnBoard
#define VtRpnEqn_CalculateUInt8Value unchecked_VtRpnEqn_CalculateUInt8Value
#define VtRpnEqn_CalculateInt8Value unchecked_VtRpnEqn_CalculateInt8Value
#define VtRpnEqn_CalculateUInt16Value unchecked_VtRpnEqn_CalculateUInt16Value
#define VtRpnEqn_CalculateInt16Value unchecked_VtRpnEqn_CalculateInt16Value
#define VtRpnEqn_CalculateUInt32Value unchecked_VtRpnEqn_CalculateUInt32Value
#define VtRpnEqn_CalculateInt32Value unchecked_VtRpnEqn_CalculateInt32Value
#define VtRpnEqn_CalculateUInt64Value unchecked_VtRpnEqn_CalculateUInt64Value
#define VtRpnEqn_CalculateInt64Value unchecked_VtRpnEqn_CalculateInt64Value
#define VtRpnEqn_CalculateFloat32Value unchecked_VtRpnEqn_CalculateFloat32Value
#define VtRpnEqn_CalculateFloat64Value unchecked_VtRpnEqn_CalculateFloat64Value
#include "vtrpneqn.c"
