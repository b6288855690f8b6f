/* The board type an image was built for: the section the simulator puts into every image,
 * found through the file's section headers. Only what the ELF header promises is read. */
#include "image_type.h"

#include <elf.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "zpr_board_abi.h"

/* Walks the section headers of a 64-bit ELF file, compares each name with the wanted one, and
   turns the section's first 8 bytes, such as "VT3626", into the number 3626. Any failed check or
   short read of the headers gives 0, as does a number other than the three known types. Reads go
   by absolute offset with pread, so the file position plays no part; image_board_type only opens
   and closes the file around this. */
static unsigned type_in(int fd) {
  Elf64_Ehdr eh;
  if (pread(fd, &eh, sizeof eh, 0) != (ssize_t)sizeof eh || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shstrndx >= eh.e_shnum)
    return 0;
  Elf64_Shdr names;
  if (pread(fd, &names, sizeof names, (off_t)(eh.e_shoff + (uint64_t)eh.e_shstrndx * sizeof names)) !=
      (ssize_t)sizeof names)
    return 0;
  const char *want = ZPR_BOARD_TYPE_SECTION;
  const size_t want_len = strlen(want) + 1;
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh;
    char name[32], tag[9] = {0};
    if (pread(fd, &sh, sizeof sh, (off_t)(eh.e_shoff + (uint64_t)i * sizeof sh)) != (ssize_t)sizeof sh) return 0;
    /* The first test keeps the subtraction from wrapping below zero. want_len counts the
       terminator, so a longer name that merely starts the same does not match. */
    if (sh.sh_name >= names.sh_size || names.sh_size - sh.sh_name < want_len) continue;
    if (pread(fd, name, want_len, (off_t)(names.sh_offset + sh.sh_name)) != (ssize_t)want_len) continue;
    if (memcmp(name, want, want_len) != 0 || sh.sh_size < 8) continue;
    if (pread(fd, tag, 8, (off_t)sh.sh_offset) != 8 || strncmp(tag, "VT", 2) != 0) return 0;
    const unsigned long type = strtoul(tag + 2, NULL, 10);
    return type == 3626 || type == 3615 || type == 3741 ? (unsigned)type : 0u;
  }
  return 0;
}

unsigned image_board_type(const char *path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  unsigned type = type_in(fd);
  close(fd);
  return type;
}
