/* Function trace: the call chain of instrumented code (-finstrument-functions) as a stack
 * of function addresses in the configuration block from offset 0x8080, which the host
 * reads through the uncached window. Word n holds the function at depth n; word 0 is
 * never written; a returned-from level reads 0xFFFFFFFF. */
#ifndef ZPR_FUNCTRACE3626_H
#define ZPR_FUNCTRACE3626_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The area runs to the end of the configuration block: depths above this are counted
 * but not written. */
#define FUNCTRACE3626_WORDS ((0x10000u - 0x8080u) / 4u)
#define FUNCTRACE3626_AREA (0x20000000u + 0x07FF0000u + 0x8080u)

void functrace3626_enable(void);
void functrace3626_disable(void);
uint32_t functrace3626_depth(void);
void __cyg_profile_func_enter(void *function, void *call_site) __attribute__((no_instrument_function));
void __cyg_profile_func_exit(void *function, void *call_site) __attribute__((no_instrument_function));

#ifdef __cplusplus
}
#endif
#endif
