/* Model memory of the variable tests: a variable of every data type, a matrix, a vector
 * and pointers, at board addresses that the tests' TRZ image takes from the symbols. */
#include <stdint.h>

float vt_float, vt_float32;
double vt_float64;
int32_t vt_int32;
int8_t vt_int8;
int16_t vt_int16;
uint8_t vt_uint8;
uint16_t vt_uint16;
uint32_t vt_uint32;
uint64_t vt_wide;
double vt_matrix[20];
int16_t vt_vector[6];

float *vt_pfloat, *vt_pfloat32;
double *vt_pfloat64;
int32_t *vt_pint32;
int8_t *vt_pint8;
int16_t *vt_pint16;
uint8_t *vt_puint8;
uint16_t *vt_puint16;
uint32_t *vt_puint32;
