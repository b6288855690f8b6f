#include "HandOver.hpp"

namespace zprds {

zpr::com::HRESULT SendClassFactory(unsigned long, zpr::com::IClassFactory*) { return kNoSuchHandOver; }

}  // namespace zprds
