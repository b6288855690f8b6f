// The tests' list of registrations (vtrxcu_fixture.hpp).
#include "vtrxcu_fixture.hpp"

// The linker's wrap option sends calls of vcm_module_register to the __wrap_ function below and
// gives the registry's own function this __real_ name.
extern "C" vcm_module_descriptor_struct* __real_vcm_module_register(int32_t id, vcm_module_descriptor_struct* parent,
                                                                    const char* name, unsigned major, unsigned minor,
                                                                    unsigned sub, unsigned type, unsigned type_number,
                                                                    unsigned patch, uint32_t user, uint32_t kind);

extern "C" vcm_module_descriptor_struct* __wrap_vcm_module_register(int32_t id, vcm_module_descriptor_struct* parent,
                                                                    const char* name, unsigned major, unsigned minor,
                                                                    unsigned sub, unsigned type, unsigned type_number,
                                                                    unsigned patch, uint32_t user, uint32_t kind) {
  // Refused before the real call, so the common registry gets no entry either and the caller sees
  // null, as when memory runs out.
  if (rxcu::registry.size() >= rxcu::registry_limit) return nullptr;
  vcm_module_descriptor_struct* e =
      __real_vcm_module_register(id, parent, name, major, minor, sub, type, type_number, patch, user, kind);
  // Failed registrations are not listed. The name is taken from the entry, so the tests compare
  // what the registry stored.
  if (e)
    rxcu::registry.push_back({e, id, parent ? parent->id : 0, const_cast<const char*>(e->name), major, minor, user});
  return e;
}
