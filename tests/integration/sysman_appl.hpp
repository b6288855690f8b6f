// An application registered on a stand-in board through its system manager, as a loader
// would leave it: downloaded, initialised and applied.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "ApplCtlAP/VtSysManClient.h"
#include "VtErrorHandling/VtCErrorManager.h"
#include "VtHIMAp/VtHIMApi.h"

namespace himnet {

// A device handle of the board at the address (network order), or null.
inline void* deviceOf(VtCErrorListPool& p, std::uint32_t address) {
  void* filter = nullptr;
  std::uint32_t size = 4, one = 1, zero = 0;
  EXPECT_EQ(VtHIM_createFilter(p, &filter, 1), 0);
  VtHIM_setFilterParameter(p, filter, 8, &size, &one);
  VtHIM_setFilterParameter(p, filter, 9, &size, &zero);
  VtHIM_setFilterParameter(p, filter, 6, &size, &address);
  EXPECT_EQ(VtHIM_applyFilter(p, filter), 0);
  VtHIMSDeviceInfo info{};
  std::uint32_t found = 1;
  EXPECT_EQ(VtHIM_getDeviceList(p, filter, &info, &found), 0);
  VtHIM_deleteFilter(p, filter);
  EXPECT_EQ(found, 1u);
  void* device = nullptr;
  if (found == 1) { EXPECT_EQ(VtHIM_createDeviceHandle(p, &device, &info), 0); }
  return device;
}

// The id of the application registered on the board at the address; 0 when that failed.
inline std::uint32_t registerApplication(std::uint32_t address) {
  VtCErrorListPool p(3, 20, 4, 300, 0);
  void* device = deviceOf(p, address);
  if (!device) return 0;
  std::uint32_t id = 0;
  {
    VT_RPC_PROG_SYSMAN_HOST2Client sysman(p, device);
    EXPECT_EQ(sysman.setParameter(p, 1, std::uint32_t{6}), 0);
    EXPECT_EQ(sysman.setParameter(p, 2, std::uint32_t{2}), 0);
    EXPECT_EQ(sysman.connect(p), 0);
    VtSysManRequest header{1, 0};
    VtSysManRegisterResult registered;
    EXPECT_EQ(sysman.registerAppl_1(p, &header, &registered), 0);
    id = static_cast<std::uint32_t>(registered.application);
    sysman.freeResults(reinterpret_cast<xdrproc_t>(xdr_VtSysManRegisterResult), &registered);
    using C = VT_RPC_PROG_SYSMAN_HOST2Client;
    for (auto stub : {&C::downloadAppl_13, &C::initAppl_3, &C::applyAppl_8}) {
      VtSysManApplArgs args{header, id};
      VtSysManPlainResult result;
      EXPECT_EQ((sysman.*stub)(p, &args, &result), 0);
      EXPECT_EQ(result.result, 0);
      sysman.freeResults(reinterpret_cast<xdrproc_t>(xdr_VtSysManPlainResult), &result);
    }
  }
  VtHIM_deleteDeviceHandle(p, device);
  return id;
}

}  // namespace himnet
