/* The board's run-time layer: exit and its handler tables, abort and the assertion
 * report. They carry board names (vt_exit, vt_atexit, ...) and leave the C library's
 * own exit, atexit and abort to the process. In an image started by the board's start-up
 * a plain exit on the CPU thread while the application runs is the board's exit too. */
#ifndef ZPR_CRT0_C_H
#define ZPR_CRT0_C_H

#ifdef __cplusplus
extern "C" {
#endif

#define VT_ATEXIT_MAX 10
#define VT_CXA_ATEXIT_MAX 32

/* 0, or 1 when the table holds 10 handlers. */
int vt_atexit(void (*handler)(void));
/* 0, or -1 when the table holds 32 entries. The handler gets its argument and the exit
 * status. */
int vt_cxa_atexit(void (*handler)(void *argument, int status), void *argument, void *module_handle);
/* The handlers (the __cxa_atexit entries newest first, then the atexit handlers last
 * first), then the closing report and a halt. A handler may leave for good (the board's
 * exit handler does). */
void vt_exit(int status) __attribute__((noreturn));
void vt_Exit(int status) __attribute__((noreturn));
void vt_abort(void) __attribute__((noreturn));
void vt_assert(const char *expression, const char *file, int line, const char *function) __attribute__((noreturn));

/* Lets the C library's exit on the CPU thread end the application the board's way while
 * it runs (registered by the start-up after the static constructors). */
void vt3626_exit_bridge_install(void);

#ifdef __cplusplus
}
#endif
#endif
