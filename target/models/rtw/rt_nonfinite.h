/* Non-finite numbers of generated model code, set up once by rt_InitInfAndNaN. */
#ifndef RT_NONFINITE_H
#define RT_NONFINITE_H

#include "rtwtypes.h"

#ifdef __cplusplus
extern "C" {
#endif

extern real_T rtInf, rtMinusInf, rtNaN;
extern real32_T rtInfF, rtMinusInfF, rtNaNF;

/* realSize: the size of the model's real type (8 for double). */
void rt_InitInfAndNaN(size_t realSize);
boolean_T rtIsInf(real_T value);
boolean_T rtIsInfF(real32_T value);
boolean_T rtIsNaN(real_T value);
boolean_T rtIsNaNF(real32_T value);

#ifdef __cplusplus
}
#endif
#endif
