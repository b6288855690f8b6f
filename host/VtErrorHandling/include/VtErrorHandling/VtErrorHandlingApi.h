// Export control of the host error handling library. The library is built with hidden
// visibility; only what carries VTERR_API is reachable from other libraries.
#pragma once

#if defined(VTERR_BUILDING_LIBRARY)
#define VTERR_API __attribute__((visibility("default")))
#else
#define VTERR_API
#endif
