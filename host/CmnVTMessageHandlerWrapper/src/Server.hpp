// What keeps the library loaded: its live objects and class-factory locks.
#pragma once

namespace zpr::msghandlerwrapper::server {
void objectCreated();
void objectDestroyed();
}  // namespace zpr::msghandlerwrapper::server
