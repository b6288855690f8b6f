/* The engineering master protocol version and the custom module version of this build:
 * a major of 0 means there is none. Each is a 32-bit cell read as 16 bits, so that a
 * customer build can patch them in the image. */
#include "vtrxcu.h"

volatile uint32_t VTRXCUEngProtocolVerMAR = 0, VTRXCUEngProtocolVerMIR = 0, VTRXCUEngProtocolVerMAI = 0,
                  VTRXCUEngProtocolVerSPB = 15, VTRXCUEngProtocolVerSPN = 0, VTRXCUEngProtocolVerPLV = 0;
volatile uint32_t VTRXCUCustVerMAR = 0, VTRXCUCustVerMIR = 0, VTRXCUCustVerMAI = 0, VTRXCUCustVerSPB = 15,
                  VTRXCUCustVerSPN = 0, VTRXCUCustVerPLV = 0;
