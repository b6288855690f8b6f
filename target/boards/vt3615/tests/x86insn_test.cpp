// The instruction-start check the host's breakpoint relies on: every function of this
// image (its own code, the test framework, the board library) decodes from its start to
// exactly its end, a table of encodings the compiler emits has its lengths, and a start,
// a byte inside an instruction and an address outside every function are told apart.
#include <gtest/gtest.h>

#include <elf.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include "x86insn.h"

// Ten bytes of movabs, then ret: its bytes 1 to 9 are inside an instruction.
extern "C" void x86insn_test_wide(void);
__asm__(".text\n.balign 16\n.globl x86insn_test_wide\n.type x86insn_test_wide,@function\n"
        "x86insn_test_wide:\n movabs $0x1122334455667788, %rax\n ret\n.size x86insn_test_wide, .-x86insn_test_wide\n");

namespace {

struct Function {
  std::uintptr_t start;
  std::uint64_t size;
};

std::vector<Function> functions() {
  std::vector<Function> out;
  int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  Elf64_Ehdr eh{};
  if (fd < 0 || pread(fd, &eh, sizeof eh, 0) != sizeof eh) return out;
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    Elf64_Shdr sh{};
    if (pread(fd, &sh, sizeof sh, static_cast<off_t>(eh.e_shoff + i * sizeof sh)) != sizeof sh) break;
    if (sh.sh_type != SHT_SYMTAB) continue;
    std::vector<Elf64_Sym> syms(sh.sh_size / sizeof(Elf64_Sym));
    if (pread(fd, syms.data(), syms.size() * sizeof(Elf64_Sym), static_cast<off_t>(sh.sh_offset)) < 0) break;
    for (const auto& s : syms)
      if (ELF64_ST_TYPE(s.st_info) == STT_FUNC && s.st_size && s.st_value) out.push_back({s.st_value, s.st_size});
  }
  close(fd);
  return out;
}

std::string bytes(const std::uint8_t* p, unsigned n) {
  std::string s;
  char b[4];
  for (unsigned i = 0; i < n; ++i) std::snprintf(b, sizeof b, "%02x ", p[i]), s += b;
  return s;
}

TEST(X86Insn, EveryFunctionOfTheImageDecodesToItsEnd) {
  const auto all = functions();
  ASSERT_GT(all.size(), 1000u);
  unsigned bad = 0;
  for (const auto& f : all) {
    std::uintptr_t at = f.start;
    while (at < f.start + f.size) {
      const unsigned n = x86_insn_length(reinterpret_cast<const std::uint8_t*>(at));
      if (!n) break;
      at += n;
    }
    if (at != f.start + f.size && ++bad <= 5)
      ADD_FAILURE() << std::hex << "function at 0x" << f.start << " stops at +0x" << at - f.start << ": "
                    << bytes(reinterpret_cast<const std::uint8_t*>(at), 12);
  }
  EXPECT_EQ(bad, 0u);
}

TEST(X86Insn, EncodingsHaveTheirLengths) {
  const struct {
    std::vector<std::uint8_t> code;
    unsigned length;
  } cases[] = {
      {{0x48, 0xB8, 1, 2, 3, 4, 5, 6, 7, 8}, 10},                   // movabs rax, imm64
      {{0xB8, 1, 2, 3, 4}, 5},                                       // mov eax, imm32
      {{0x66, 0xB8, 1, 2}, 4},                                       // mov ax, imm16
      {{0xF3, 0x0F, 0x1E, 0xFA}, 4},                                 // endbr64
      {{0x66, 0x2E, 0x0F, 0x1F, 0x84, 0, 0, 0, 0, 0}, 10},           // nopw cs:[rax+rax]
      {{0x48, 0x8D, 0x05, 1, 2, 3, 4}, 7},                           // lea rax, [rip+d32]
      {{0xE8, 1, 2, 3, 4}, 5},                                       // call rel32
      {{0x0F, 0x84, 1, 2, 3, 4}, 6},                                 // je rel32
      {{0xF6, 0x05, 1, 2, 3, 4, 0x80}, 7},                           // test byte [rip+d], imm8
      {{0xF7, 0xD8}, 2},                                             // neg eax (group 3, no immediate)
      {{0xC7, 0x44, 0x24, 0x08, 1, 2, 3, 4}, 8},                     // mov dword [rsp+8], imm32
      {{0x66, 0x0F, 0x3A, 0x0B, 0xC1, 0x04}, 6},                     // roundsd xmm0, xmm1, 4
      {{0xF2, 0x0F, 0x59, 0x04, 0xC5, 1, 2, 3, 4}, 9},               // mulsd xmm0, [rax*8+d32]
      {{0xC5, 0xFB, 0x58, 0xC1}, 4},                                 // vaddsd (two-byte VEX)
      {{0xC4, 0xE3, 0x79, 0x0B, 0xC1, 0x04}, 6},                     // vroundsd (three-byte VEX, 0F3A)
      {{0xDD, 0x44, 0x24, 0x08}, 4},                                 // fld qword [rsp+8]
      {{0xC8, 0x10, 0x00, 0x00}, 4},                                 // enter 16, 0
      {{0x62, 0xF1, 0x7C, 0x48, 0x58, 0xC1}, 0},                     // EVEX: not decoded, so refused
  };
  for (const auto& c : cases) EXPECT_EQ(x86_insn_length(c.code.data()), c.length) << bytes(c.code.data(), 6);
}

TEST(X86Insn, StartsAreToldFromBytesInsideAndOutside) {
  const auto wide = reinterpret_cast<std::uintptr_t>(&x86insn_test_wide);
  EXPECT_EQ(x86_insn_is_start(wide), 1);
  EXPECT_EQ(x86_insn_is_start(wide + 10), 1) << "the ret";
  for (unsigned inside = 1; inside < 10; ++inside) EXPECT_EQ(x86_insn_is_start(wide + inside), 0) << inside;
  EXPECT_EQ(x86_insn_is_start(wide + 11), 0) << "past the function";
}

}  // namespace
