/* Model-block interface: its one-time initialisation and the assertion blocks' handler. */
#include "mbi.h"

#include "mbi_board.h"
#include "vtmsg.h"

/* Brings the board up once at start-up and turns failed model assertions into messages.
   mbiAssertionMode picks a warning, an error or, for other values, silence. */
int mbiAssertionMode;
double *currentTime;
/* The board library's own definition takes its place when it has one. */
__attribute__((weak)) int vtstd_init_flag;

static int mbi_init_flag;

/* Later calls return 1 without touching the board. So does the first when vtstd_init_flag is
   already set. */
int mbi_init(void) {
  if (mbi_init_flag) return 1;
  int result = 1;
  if (!vtstd_init_flag) result = mbi_board_init();
  vtstd_init_flag = 1;
  mbi_init_flag = 1;
  return result;
}

/* currentTime is null until the model's set-up points it at the model's clock; an assertion before
   that is reported at time 0. */
void mbi_assertion_handler(const char *expression, const char *file, int line) {
  static const char format[] = "Assertion detected: \"%s\" in %s on line %d at time %f";
  double now = currentTime ? *currentTime : 0.0;
  const char *e = expression ? expression : "";
  const char *f = file ? file : "";
  if (mbiAssertionMode == MBI_ASSERT_WARN) msg_warning_printf(MBI_MSG_MODULE, 650, format, e, f, line, now);
  else if (mbiAssertionMode == MBI_ASSERT_STOP) msg_error_printf(MBI_MSG_MODULE, 650, format, e, f, line, now);
}

void mbi_assertion_mode_msg(void) {
  if (mbiAssertionMode == MBI_ASSERT_WARN) msg_info_set(MBI_MSG_MODULE, 651, "MBI assertion mode: WARN");
  else if (mbiAssertionMode == MBI_ASSERT_STOP) msg_info_set(MBI_MSG_MODULE, 652, "MBI assertion mode: STOP");
}
