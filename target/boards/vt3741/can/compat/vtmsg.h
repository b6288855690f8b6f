/* Messages of the common sources and the CAN driver: the driver's message functions
 * (can3741_msg.c), renamed so that they never meet the common message module's symbols. */
#ifndef ZPR_CAN3741_COMPAT_MSG_H
#define ZPR_CAN3741_COMPAT_MSG_H

#ifdef __cplusplus
extern "C" {
#endif

#define msg_info_printf can3741_msg_info_printf
#define msg_warning_printf can3741_msg_warning_printf
#define msg_error_printf can3741_msg_error_printf
#define msg_default_dialog_set can3741_msg_default_dialog_set

int msg_info_printf(int module, int number, const char *format, ...) __attribute__((format(printf, 3, 4)));
int msg_warning_printf(int module, int number, const char *format, ...) __attribute__((format(printf, 3, 4)));
int msg_error_printf(int module, int number, const char *format, ...) __attribute__((format(printf, 3, 4)));
void msg_default_dialog_set(int message_class, int preset);

#ifdef __cplusplus
}
#endif
#endif
