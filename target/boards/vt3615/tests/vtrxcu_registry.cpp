// The tests' registry (vtrxcu_fixture.hpp).
#include "vtrxcu_fixture.hpp"

extern "C" vt6421_svc_entry* __wrap_vt6421_svc_vcm_register(int32_t id, int32_t parent, const char* name,
                                                            unsigned major, unsigned minor, unsigned sub, unsigned type,
                                                            unsigned type_number, unsigned patch, uint32_t user) {
  if (rxcu::registry.size() >= rxcu::registry_limit) return nullptr;
  vt6421_svc_entry e{};
  e.id = id;
  e.parent = parent;
  std::snprintf(e.name, sizeof e.name, "%s", name ? name : "");
  e.major = major;
  e.minor = minor;
  e.sub = sub;
  e.type = type;
  e.type_number = type_number;
  e.patch = patch;
  e.user = user;
  rxcu::registry.push_back(e);
  return &rxcu::registry.back();
}
