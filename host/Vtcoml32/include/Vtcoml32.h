/* Symbol-address tables of real-time application images: the three MAP-file calls.
   A table is read from a GNU ld map file (ld -Map) or from the symbol table of an ELF image;
   the file's content decides which. */
#ifndef VTCOML32_H
#define VTCOML32_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct VAR_addr_table VAR_addr_table;

enum VAR_status {
  VAR_OK = 0,
  VAR_ERR_ARGUMENT = 1,  /* a null or empty argument */
  VAR_ERR_OPEN = 2,      /* the file cannot be opened or read */
  VAR_ERR_FORMAT = 3,    /* neither a map file nor an ELF image with symbols */
  VAR_ERR_NOT_FOUND = 4, /* no symbol of that name */
  VAR_ERR_RANGE = 5,     /* the symbol's address does not fit 32 bits */
  VAR_ERR_MEMORY = 6
};

/* Reads the file at map_path (enclosing double quotes are dropped) and gives its table. */
int VAR_init_addr_table(const char* map_path, VAR_addr_table** handle);

/* Writes the 32-bit address of the symbol. */
int VAR_get_addr(const char* symbol, uint32_t* address, const VAR_addr_table* handle);

void VAR_dispose_addr_table(VAR_addr_table* handle);

#ifdef __cplusplus
}
#endif

#endif
