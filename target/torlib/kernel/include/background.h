/* Background hooks: functions the background loop calls on every pass, the last
 * registered first. */
#ifndef ZPR_BACKGROUND_H
#define ZPR_BACKGROUND_H

#ifdef __cplusplus
extern "C" {
#endif

typedef void (*torlib_background_fn)(void);

int torlib_background_hook(torlib_background_fn function); /* 0, or 1 when the table cannot grow */
void torlib_background_hook_process(void);
int torlib_background_hook_count(void);

#ifdef __cplusplus
}
#endif
#endif
