// The streaming side of the class-factory hand-over to the test manager server.
#pragma once

#include <zpr/com/factory.hpp>

namespace zprds {

// The token names no hand-over (or none that is still waiting).
constexpr zpr::com::HRESULT kNoSuchHandOver = zpr::com::hr(0x80040401);

// Hands the factory to the hand-over the manager published under `token`: S_OK when the
// manager took it, kNoSuchHandOver, or E_FAIL when the manager refused it or the call failed.
zpr::com::HRESULT SendClassFactory(unsigned long token, zpr::com::IClassFactory* factory);

}  // namespace zprds
