/* A small model in the shape of generated model code: signals and parameters as globals,
   matrices flattened column-major. Run, it prints the address of each described variable
   and of one matrix cell, so that tests can check what the variable description resolves. */
#include <stdint.h>
#include <stdio.h>

typedef double real_T;
typedef float real32_T;
typedef int16_t int16_T;
typedef uint8_t uint8_T;
typedef int32_t int32_T;

real_T DemoModel_Time;
real_T DemoModel_B_Sine;
real32_T DemoModel_P_Gain[4] = {1.0f, 2.0f, 3.0f, 4.0f};
int16_T DemoModel_P_Table[3 * 5]; /* 3 rows, 5 columns */
uint8_T DemoModel_Mode;
int32_T DemoModel_Counter;
real_T* DemoModel_InputPtr = &DemoModel_B_Sine;

int main(void) {
  printf("DemoModel_Time %p\n", (void*)&DemoModel_Time);
  printf("DemoModel_B_Sine %p\n", (void*)&DemoModel_B_Sine);
  printf("DemoModel_P_Gain %p\n", (void*)DemoModel_P_Gain);
  printf("DemoModel_P_Table %p\n", (void*)DemoModel_P_Table);
  printf("DemoModel_Mode %p\n", (void*)&DemoModel_Mode);
  printf("DemoModel_Counter %p\n", (void*)&DemoModel_Counter);
  printf("DemoModel_InputPtr %p\n", (void*)&DemoModel_InputPtr);
  /* row 1, column 2 */
  printf("DemoModel_P_Table(1,2) %p\n", (void*)&DemoModel_P_Table[1 + 2 * 3]);
  return 0;
}
