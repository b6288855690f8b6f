/* Fixed-size types of generated model code. */
#ifndef RTWTYPES_H
#define RTWTYPES_H

#include <stddef.h>
#include <stdint.h>

/* Maps the model code's type names onto C types; signals and time are both double. */
typedef int8_t int8_T;
typedef uint8_t uint8_T;
typedef int16_t int16_T;
typedef uint16_t uint16_T;
typedef int32_t int32_T;
typedef uint32_t uint32_T;
typedef float real32_T;
typedef double real64_T;
typedef double real_T;
typedef double time_T;
typedef unsigned char boolean_T;
typedef int int_T;
typedef unsigned int uint_T;
typedef char char_T;

#ifndef TRUE
/* Unsigned, and left alone where an earlier header already defines the name. */
#define TRUE (1U)
#endif
#ifndef FALSE
#define FALSE (0U)
#endif

#endif
