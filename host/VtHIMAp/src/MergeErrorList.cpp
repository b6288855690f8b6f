// A board's error list is read with its length as the reply gave it, never past it.
#include "VtErrorHandling/VtCErrorListPool.h"
#include "VtHIMAp/VtHIMSRecords.h"

void VtHIMS_mergeErrorList(VtCErrorListPool& pool, const VtHIMSBytes& list) {
  if (list.length == 0 || !list.data || list.length > VtNHIMSRecords::ErrorListMax) return;
  VtCErrorListPool received(1, 20, 4, 300, 0);
  if (received.deSerialize(list.data, list.length) < 0) return;
  pool += received;
}
