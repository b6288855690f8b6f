/* Runtime of the model-block interface that generated model code and the application
 * frame call: the one-time initialisation, the assertion handler and the signal
 * generators (mbi_siggen.h). */
#ifndef MBI_H
#define MBI_H

#ifdef __cplusplus
extern "C" {
#endif

/* Module number of the single-processor frame and of this runtime's reports. */
#define MBI_MSG_MODULE 1

enum { MBI_ASSERT_IGNORE = 0, MBI_ASSERT_WARN = 1, MBI_ASSERT_STOP = 2 };

/* Set by the model code: how assertion blocks report (MBI_ASSERT_*). */
extern int mbiAssertionMode;
/* The model's current time, set by the model code or the frame; null until then. */
extern double *currentTime;
/* The board library's flag that its initialisation ran. */
extern int vtstd_init_flag;

/* First call: the board initialisation unless vtstd_init_flag says it ran, then both
 * flags set; its result, or 1 when the board had been initialised before. Later calls
 * return 1. */
int mbi_init(void);
/* Mode 1: warning (1, 650), mode 2: the same as an error; else nothing. */
void mbi_assertion_handler(const char *expression, const char *file, int line);
/* Reports the assertion mode at start-up (1, 651 / 652). */
void mbi_assertion_mode_msg(void);

#ifdef __cplusplus
}
#endif
#endif
