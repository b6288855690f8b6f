/* Instruction starts of the native text (x86insn.h). The host's instruction breakpoint
 * writes a trap byte at the address it names; inside an instruction that byte would change
 * what the instruction computes, so only addresses the decoder reaches from the start of
 * their function are taken. What the decoder does not know is refused, never guessed. */
#include "x86insn.h"

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#define MAX_LENGTH 15u

/* Immediates: none, 1, 2, 2+1 bytes, 2 or 4 by the operand size, 4, 8 (or 4 with 67), 2/4/8
 * by the operand size (mov r, imm), the test of group 3 (by its ModRM), not decoded. */
enum imm { NONE, IB, IW, IWB, IZ, ID, MOFFS, IV, GROUP3, BAD };

/* The one-byte map: whether a ModRM byte follows, and the immediate. */
static int one_byte(uint8_t op, int *modrm) {
  *modrm = 0;
  if (op < 0x40) {
    const uint8_t low = op & 7u;
    if (low < 4) return *modrm = 1, NONE;
    if (low == 4) return IB;
    if (low == 5) return IZ;
    return BAD; /* push/pop of segments, daa and the like: not in 64-bit mode; prefixes are taken before */
  }
  if (op < 0x60) return NONE; /* REX is taken before; push, pop */
  switch (op) {
    case 0x63: return *modrm = 1, NONE;
    case 0x68: return IZ;
    case 0x69: return *modrm = 1, IZ;
    case 0x6A: return IB;
    case 0x6B: return *modrm = 1, IB;
    case 0x80: case 0x83: case 0xC0: case 0xC1: case 0xC6: return *modrm = 1, IB;
    case 0x81: case 0xC7: return *modrm = 1, IZ;
    case 0xA0: case 0xA1: case 0xA2: case 0xA3: return MOFFS;
    case 0xA8: case 0xCD: case 0xEB: return IB;
    case 0xA9: return IZ;
    case 0xC2: case 0xCA: return IW;
    case 0xC8: return IWB;
    case 0xE8: case 0xE9: return ID; /* near branches keep rel32 */
    case 0xF6: case 0xF7: return *modrm = 1, GROUP3;
    case 0xFE: case 0xFF: return *modrm = 1, NONE;
    default: break;
  }
  if (op >= 0x6C && op <= 0x6F) return NONE;
  if (op >= 0x70 && op <= 0x7F) return IB;
  if (op >= 0x84 && op <= 0x8F) return *modrm = 1, NONE;
  if (op >= 0x90 && op <= 0x9F) return op == 0x9A ? BAD : NONE;
  if (op >= 0xA4 && op <= 0xAF) return NONE;
  if (op >= 0xB0 && op <= 0xB7) return IB;
  if (op >= 0xB8 && op <= 0xBF) return IV;
  if (op == 0xC3 || op == 0xC9 || op == 0xCB || op == 0xCC || op == 0xCF) return NONE;
  if (op >= 0xD0 && op <= 0xD3) return *modrm = 1, NONE;
  if (op == 0xD7) return NONE;
  if (op >= 0xD8 && op <= 0xDF) return *modrm = 1, NONE; /* x87 */
  if (op >= 0xE0 && op <= 0xE7) return IB;
  if (op >= 0xEC && op <= 0xEF) return NONE;
  if (op == 0xF1 || op == 0xF4 || op == 0xF5 || (op >= 0xF8 && op <= 0xFD)) return NONE;
  return BAD;
}

/* The two-byte map (0F xx); 0F 38 and 0F 3A are taken before. */
static int two_byte(uint8_t op, int *modrm) {
  *modrm = 1;
  switch (op) {
    case 0x05: case 0x06: case 0x07: case 0x08: case 0x09: case 0x0B: case 0x0E: case 0x77:
    case 0xA0: case 0xA1: case 0xA2: case 0xA8: case 0xA9: case 0xAA:
      return *modrm = 0, NONE;
    case 0x04: case 0x0A: case 0x0C: case 0x24: case 0x25: case 0x26: case 0x27: case 0x36:
    case 0x39: case 0x3B: case 0x3C: case 0x3D: case 0x3E: case 0x3F: case 0xA6: case 0xA7:
    case 0x0F: /* 3DNow!, whose opcode follows the operands */
      return BAD;
    case 0x70: case 0x71: case 0x72: case 0x73: case 0xA4: case 0xAC: case 0xBA: case 0xC2:
    case 0xC4: case 0xC5: case 0xC6:
      return IB;
    default: break;
  }
  if (op >= 0x30 && op <= 0x37) return *modrm = 0, NONE;
  if (op >= 0x80 && op <= 0x8F) return *modrm = 0, ID; /* jcc rel32 */
  if (op >= 0xC8 && op <= 0xCF) return *modrm = 0, NONE; /* bswap */
  return NONE;
}

/* ModRM, SIB and displacement bytes from p; their count. */
static unsigned modrm_length(const uint8_t *p) {
  const uint8_t m = p[0], mod = m >> 6, rm = m & 7u;
  if (mod == 3) return 1;
  unsigned n = 1;
  if (rm == 4) {
    const uint8_t base = p[1] & 7u;
    n += 1;
    if (mod == 0 && base == 5) n += 4;
  } else if (mod == 0 && rm == 5) {
    n += 4; /* RIP-relative */
  }
  if (mod == 1) n += 1;
  if (mod == 2) n += 4;
  return n;
}

unsigned x86_insn_length(const uint8_t *code) {
  const uint8_t *p = code;
  int opsize16 = 0, addr32 = 0, rex_w = 0;
  for (;; ++p) {
    if (p - code >= (long)MAX_LENGTH) return 0;
    const uint8_t b = *p;
    if (b == 0x66) opsize16 = 1;
    else if (b == 0x67) addr32 = 1;
    else if (!(b == 0xF0 || b == 0xF2 || b == 0xF3 || b == 0x2E || b == 0x36 || b == 0x3E || b == 0x26 ||
               b == 0x64 || b == 0x65))
      break;
  }
  if ((*p & 0xF0u) == 0x40) rex_w = (*p++ & 8u) != 0;
  int modrm = 0, imm = NONE;
  if (*p == 0xC4 || *p == 0xC5) {
    /* VEX: the map from its first payload byte (the two-byte form is the 0F map). */
    unsigned map = 1;
    if (*p == 0xC4) {
      map = p[1] & 0x1Fu;
      p += 3;
    } else {
      p += 2;
    }
    const uint8_t op = *p++;
    modrm = 1;
    if (map == 1) {
      int plain;
      imm = two_byte(op, &plain) == IB ? IB : NONE;
      modrm = op != 0x77; /* vzeroupper, vzeroall */
    } else if (map == 3) {
      imm = IB;
    } else if (map != 2) {
      return 0;
    }
  } else if (*p == 0x0F) {
    const uint8_t op = *++p;
    ++p;
    if (op == 0x38) modrm = 1, ++p;
    else if (op == 0x3A) modrm = 1, imm = IB, ++p;
    else imm = two_byte(op, &modrm);
  } else {
    const uint8_t op = *p++;
    imm = one_byte(op, &modrm);
    if (imm == GROUP3) imm = ((*p >> 3) & 7u) < 2 ? (op == 0xF6 ? IB : IZ) : NONE;
  }
  if (imm == BAD) return 0;
  if (modrm) p += modrm_length(p);
  unsigned n = (unsigned)(p - code);
  switch (imm) {
    case IB: n += 1; break;
    case IW: n += 2; break;
    case IWB: n += 3; break;
    case IZ: n += opsize16 ? 2 : 4; break;
    case ID: n += 4; break;
    case MOFFS: n += addr32 ? 4 : 8; break;
    case IV: n += rex_w ? 8 : opsize16 ? 2 : 4; break;
    default: break;
  }
  return n <= MAX_LENGTH ? n : 0;
}

uintptr_t x86_function_start(uintptr_t address) {
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  uintptr_t found = 0;
  Elf64_Ehdr eh;
  if (pread(fd, &eh, sizeof eh, 0) == (ssize_t)sizeof eh && eh.e_shentsize == sizeof(Elf64_Shdr)) {
    for (unsigned i = 0; i < eh.e_shnum && !found; ++i) {
      Elf64_Shdr sh;
      if (pread(fd, &sh, sizeof sh, (off_t)(eh.e_shoff + (uint64_t)i * sizeof sh)) != (ssize_t)sizeof sh) break;
      if (sh.sh_type != SHT_SYMTAB || sh.sh_entsize != sizeof(Elf64_Sym)) continue;
      Elf64_Sym syms[128];
      for (uint64_t at = 0; at < sh.sh_size && !found; at += sizeof syms) {
        ssize_t got = pread(fd, syms, sizeof syms, (off_t)(sh.sh_offset + at));
        if (got <= 0) break;
        for (size_t k = 0; k < (size_t)got / sizeof *syms; ++k)
          if (ELF64_ST_TYPE(syms[k].st_info) == STT_FUNC && syms[k].st_size && address >= syms[k].st_value &&
              address - syms[k].st_value < syms[k].st_size) {
            found = (uintptr_t)syms[k].st_value;
            break;
          }
      }
    }
  }
  close(fd);
  return found;
}

int x86_insn_is_start(uintptr_t address) {
  uintptr_t at = x86_function_start(address);
  if (!at) return 0;
  while (at < address) {
    unsigned n = x86_insn_length((const uint8_t *)at);
    if (!n) return 0;
    at += n;
  }
  return at == address;
}
