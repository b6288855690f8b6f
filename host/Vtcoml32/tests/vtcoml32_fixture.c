/* An image with a few globals: prints each one's name and address, so that tests can check
   what the map file and the symbol table say against the running program. */
#include <stdint.h>
#include <stdio.h>

double Fixture_Time = 1.0;
float Fixture_Gain[4] = {1, 2, 3, 4};
int16_t Fixture_Table[3][5];
uint8_t Fixture_Mode;
static int fixture_local = 7;

int main(void) {
  printf("Fixture_Time %p\n", (void*)&Fixture_Time);
  printf("Fixture_Gain %p\n", (void*)Fixture_Gain);
  printf("Fixture_Table %p\n", (void*)Fixture_Table);
  printf("Fixture_Mode %p\n", (void*)&Fixture_Mode);
  printf("fixture_local %p\n", (void*)&fixture_local);
  printf("main %p\n", (void*)main);
  return 0;
}
