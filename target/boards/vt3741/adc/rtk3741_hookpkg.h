/* The hook packages of module interrupt sources: one kind of interrupt of a module, for any
 * of its channels, behind one board interrupt line. The board service's entry runs the hook;
 * the hooked service it names holds one entry per channel (sub-entry k: channel k + 1). A
 * source is the module's four operations on it. */
#ifndef ZPR_RTK3741_HOOKPKG_H
#define ZPR_RTK3741_HOOKPKG_H

#include <stdint.h>

#include "rtk3741_hook.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rtk3741_hook_source {
  void (*ack)(uint32_t module);
  int (*pending)(uint32_t module); /* next pending channel, 0 when none is left */
  void (*enable)(uint32_t module, int channel);
  void (*disable)(uint32_t module, int channel);
} rtk3741_hook_source;

void rtk3741_hookpkg_serve(const rtk3741_hook_source *s, int m, int idle);
int rtk3741_hookpkg_enable(const rtk3741_hook_source *s, int e, int h);
int rtk3741_hookpkg_disable(const rtk3741_hook_source *s, int e, int h);
int rtk3741_hookpkg_init(const rtk3741_hook_source *s, int h, int k);

/* The five functions and the getter of a source, named from its stem. */
#define RTK3741_HOOK_SOURCE(stem, src)                                                                  \
  void stem##_hook(int m) { rtk3741_hookpkg_serve(&(src), m, 0); }                                      \
  void stem##_idle_hook(int m) { rtk3741_hookpkg_serve(&(src), m, 1); }                                 \
  int stem##_enable(int e, int h) { return rtk3741_hookpkg_enable(&(src), e, h); }                      \
  int stem##_disable(int e, int h) { return rtk3741_hookpkg_disable(&(src), e, h); }                    \
  int stem##_init(int h, int k, double sample_time) {                                                   \
    (void)sample_time;                                                                                  \
    return rtk3741_hookpkg_init(&(src), h, k);                                                          \
  }                                                                                                     \
  void stem##_hook_package_get(rtk_hook_package *p) {                                                   \
    *p = (rtk_hook_package){stem##_hook, stem##_idle_hook, stem##_enable, stem##_disable, stem##_init}; \
  }

#ifdef __cplusplus
}
#endif
#endif
