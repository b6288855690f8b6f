/* Message functions with the names and arguments of the board's message module, so that code
   written against them reports on the host too. Each call becomes one message of code 0x100800
   whose parameters are the submodule, the message number and the text: information, warning
   and log messages are sent by the error manager, errors go into the calling thread's master
   error list. Never link host and board code into one binary: both define these names. */
#pragma once

#include "VtErrorHandlingApi.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Class 1 info, 2 warning, 3 error (sent, not listed), anything else log. Dialog 0 gives display
   mode 1, 2 gives 2, others 0. The printf forms return the text's length, or -1 when it was cut
   to 1023 characters. */
VTERR_API int msg_printf(int msgClass, int dialog, int submodule, int number, const char* format, ...);
VTERR_API void msg_set(int msgClass, int dialog, int submodule, int number, const char* text);
VTERR_API int msg_info_printf(int submodule, int number, const char* format, ...);
VTERR_API int msg_warning_printf(int submodule, int number, const char* format, ...);
VTERR_API int msg_error_printf(int submodule, int number, const char* format, ...);
VTERR_API void msg_info_set(int submodule, int number, const char* text);
VTERR_API void msg_warning_set(int submodule, int number, const char* text);
VTERR_API void msg_error_set(int submodule, int number, const char* text);

#ifdef __cplusplus
}
#endif
