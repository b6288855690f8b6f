// COM identities of the test manager server.
#pragma once

#include "zpr/com/base.hpp"

namespace zpr::manager {

// Fixes the GUIDs of the server's class, interface, application and type libraries, with its
// ProgID, version text and module number.
constexpr com::CLSID CLSID_ZephrunManagerServer = com::guid("{3D5ACF20-D059-406C-8A0A-C7EB0DCBA494}");
constexpr com::IID IID_IRTZephrunManagerServer = com::guid("{D8C84131-1A3A-4273-A567-2C5BCEA8BF3B}");
constexpr com::GUID APPID_ZephrunManagerServer = com::guid("{2C327EF0-BB23-4C5F-B75F-B8808CA7892C}");
constexpr com::GUID LIBID_ZPRMServerInterfaces = com::guid("{1E957B3A-7547-4685-A3D7-51E5C66A8356}");
constexpr com::GUID LIBID_ZephrunManagerServer = com::guid("{44EDA6C9-745D-4870-8F09-0C7D2EAFCE1D}");

// The ending 1.8 is a literal separate from kVersion, so a version change has to touch both.
inline constexpr const char* kProgId = "ZephrunManagerServer.ZephrunManagerServer.1.8";
inline constexpr const char* kVersion = "1.8";
inline constexpr int kModuleNumber = 72;

}  // namespace zpr::manager
