/* The VT3615's configuration section: 64 KB at the end of local memory (0x07FF0000,
 * 0x27FF0000 in the host window), filled by the boot firmware before the image starts,
 * read and written by the image and by host tools. Words are 32-bit little-endian in the
 * simulated board. Shared by the board, the launcher's firmware stand-in and host tools. */
#ifndef ZPR_VT3615_ABI_H
#define ZPR_VT3615_ABI_H

#include <stddef.h>
#include <stdint.h>

#define ZPR_VT3615_LOCAL_BASE 0x00400000u /* the low 4 MiB stay unmapped */
#define ZPR_VT3615_MEM_SIZE 0x08000000u
#define ZPR_VT3615_HOST_WINDOW 0x20000000u
#define ZPR_VT3615_CFG 0x07FF0000u
#define ZPR_VT3615_CFG_HOST 0x27FF0000u
#define ZPR_VT3615_CFG_SIZE 0x00010000u

/* Areas of the section the firmware treats apart: cleared at each image start, kept. */
#define ZPR_VT3615_ERASE_FIRST 0x244u
#define ZPR_VT3615_ERASE_END 0x7000u
#define ZPR_VT3615_KEPT_END 0x8000u

/* Boot states of the firmware and of the image's start-up. */
enum {
  ZPR_VT3615_BS_FIRMWARE = 10, /* no image running */
  ZPR_VT3615_BS_ENTERED = 33,
  ZPR_VT3615_BS_L2 = 34,
  ZPR_VT3615_BS_FP = 35,
  ZPR_VT3615_BS_STACK = 36,
  ZPR_VT3615_BS_HEAPS = 37,
  ZPR_VT3615_BS_BSS = 39,
  ZPR_VT3615_BS_BSS2 = 40,
  ZPR_VT3615_BS_RUNNING = 41,
  ZPR_VT3615_BS_OVERTEMP = 42,
  ZPR_VT3615_BS_EXIT = 43
};

/* A launcher told to hold the image shows boot state 10 until the host writes this into
 * the section's first keyword word (0x004), as a loader starts a loaded application. */
#define ZPR_VT3615_START_REQUEST 0x474F474Fu /* "GOGO" */

/* The configuration keyword the board and the host tools share (four words): the default,
 * or four hex words in ZPR_VT3615_KEYWORD ("5A505243 46474B57 33363135 0000A55A"), which
 * the launcher checks before an image starts and the image and host tools read alike. */
#define ZPR_VT3615_KEYWORD_0 0x5A505243u /* "ZPRC" */
#define ZPR_VT3615_KEYWORD_1 0x46474B57u /* "FGKW" */
#define ZPR_VT3615_KEYWORD_2 0x33363135u /* "3615" */
#define ZPR_VT3615_KEYWORD_3 0x0000A55Au
#define ZPR_VT3615_KEYWORD_ENV "ZPR_VT3615_KEYWORD"
#define ZPR_VT3615_KEYWORD_CONSUMED 0xA5A5A5A5u
#define ZPR_VT3615_STACK_FILL 0x53544143u /* "STAC" */

struct zpr_vt3615_cfg {
  uint32_t bs_boot_state;             /* 0x000 */
  uint32_t kw_mem_appl[4];            /* 0x004 */
  uint32_t reserved_014;              /* 0x014 */
  uint32_t memptr_appl_info_addr;     /* 0x018 */
  uint32_t memptr_hostmem_info_addr;  /* 0x01C */
  uint32_t memptr_future_use[16];     /* 0x020 */
  uint32_t kw_check_loop[4];          /* 0x060 */
  uint32_t memptr_program_end;        /* 0x070 */
  uint32_t stacksize;                 /* 0x074 */
  uint32_t memptr_hostmem_start;      /* 0x078 */
  uint32_t hostmem_size;              /* 0x07C */
  uint32_t slvfw_start;               /* 0x080 */
  uint32_t boardname;                 /* 0x084 */
  uint32_t serial_nr;                 /* 0x088 */
  uint32_t board_version;             /* 0x08C */
  uint32_t board_revision;            /* 0x090 */
  uint32_t board_subversion;          /* 0x094 */
  uint32_t cpu_clock;                 /* 0x098 */
  uint32_t bus_clock;                 /* 0x09C */
  uint32_t mem_size;                  /* 0x0A0 */
  uint32_t cache_size;                /* 0x0A4 */
  uint32_t cache_init_code;           /* 0x0A8 */
  uint32_t flash_size;                /* 0x0AC */
  uint32_t flash_block_size;          /* 0x0B0 */
  uint32_t config_version;            /* 0x0B4 */
  uint32_t info_1;                    /* 0x0B8 */
  uint32_t reserved_0bc[8];           /* 0x0BC */
  uint32_t reserved_0dc;              /* 0x0DC */
  char appl_name[256];                /* 0x0E0 */
  char appl_date[16];                 /* 0x1E0 */
  uint32_t iabr;                      /* 0x1F0 */
  uint32_t kw_iabr[4];                /* 0x1F4 */
  uint32_t overtemp_level;            /* 0x204 */
  char processor_name[16];            /* 0x208 */
  uint32_t kw_flash_appl[4];          /* 0x218 */
  uint32_t kw_flash_clear[4];         /* 0x228 */
  uint32_t flash_clear_mode;          /* 0x238 */
  uint32_t flash_error_state;         /* 0x23C */
  uint32_t kw_bootfw;                 /* 0x240 */
  uint32_t except_flag;               /* 0x244, first word of the erasable area */
  uint32_t sc_overtemp_flag;          /* 0x248 */
  uint32_t bs_appl_location;          /* 0x24C */
  uint32_t bs_hw_check_counter;       /* 0x250 */
  uint32_t slv_boot_flag;             /* 0x254 */
  uint32_t temporary_fp[2];           /* 0x258 */
  uint32_t cpu_temp;                  /* 0x260 */
  uint32_t STP;                       /* 0x264 */
  uint32_t STRP;                      /* 0x268 */
  uint32_t CQP;                       /* 0x26C */
  uint32_t AQP;                       /* 0x270 */
  uint32_t HostService_Struct;        /* 0x274 */
  uint32_t memptr_malloc_start;       /* 0x278 */
  uint32_t memptr_malloc_end;         /* 0x27C */
  uint32_t memptr_malloc_ptr;         /* 0x280 */
  uint32_t ver_string_tbl_ptr;        /* 0x284 */
  uint32_t bfw_prog_counter;          /* 0x288 */
  uint32_t obsolete;                  /* 0x28C */
  uint32_t register_dump[96];         /* 0x290: r0-r31, then f0-f31 as doubles */
  uint32_t exc_addr;                  /* 0x410 */
  uint32_t exc_srr1;                  /* 0x414 */
  uint32_t exc_dsisr;                 /* 0x418 */
  uint32_t exc_dar;                   /* 0x41C */
  uint32_t exc_summary;               /* 0x420 */
  uint32_t exc_counter[12];           /* 0x424 */
  uint32_t msg_offs;                  /* 0x454 */
  uint32_t vcm_version_high;          /* 0x458 */
  uint32_t vcm_version_low;           /* 0x45C */
  uint32_t vcm_num_modules;           /* 0x460 */
  uint32_t vcm_max_name_length;       /* 0x464 */
  uint32_t vcm_valid_word;            /* 0x468 */
  uint32_t vcm_first_entry;           /* 0x46C */
  uint32_t cr_register_dump;          /* 0x470 */
  uint32_t xer_register_dump;         /* 0x474 */
  uint32_t ctr_register_dump;         /* 0x478 */
  uint32_t lr_register_dump;          /* 0x47C */
  uint32_t kw_cmd_server_valid;       /* 0x480 */
  uint32_t service_table_reset;       /* 0x484 */
  uint32_t data_cache_flushed;        /* 0x488 */
  uint32_t host_subint;               /* 0x48C */
  uint32_t wd_int_counter;            /* 0x490 */
  uint32_t temp_locked_hostmem_size;  /* 0x494 */
  uint32_t vtflash_error_state;       /* 0x498 */
  uint32_t memptr_temp_hostmem_start; /* 0x49C */
  uint32_t hostmem_temp_size;         /* 0x4A0 */
  uint32_t loader_version;            /* 0x4A4 */
  uint8_t reserved_4a8[27480];        /* 0x4A8, to the end of the erasable area */
  uint32_t wd_reset_counter;          /* 0x7000, first word of the kept area */
  uint32_t mp_opt_version_high;       /* 0x7004 */
  uint32_t mp_opt_version_low;        /* 0x7008 */
  uint32_t mp_opt_offs;               /* 0x700C */
  uint32_t mp_opt_size;               /* 0x7010 */
  uint32_t mp_opt_rtp_reserved;       /* 0x7014 */
  uint32_t mp_opt_rtp_valid_word;     /* 0x7018 */
  uint32_t mp_opt_host_reserved;      /* 0x701C */
  uint32_t mp_opt_host_valid_word;    /* 0x7020 */
  uint32_t slvfw_size;                /* 0x7024 */
  uint32_t kw_flash_multi_appl[4];    /* 0x7028 */
  uint32_t kw_flash_multi_clear[4];   /* 0x7038 */
  uint32_t flash_appl_switch_assign;  /* 0x7048 */
  uint32_t memptr_flash_burn_end;     /* 0x704C */
  uint32_t temp_sensor_comp;          /* 0x7050 */
  uint32_t temp_corr_offs;            /* 0x7054 */
  uint8_t reserved_7058[4008];        /* 0x7058, to the end of the kept area */
  uint8_t flash_ram[32768];           /* 0x8000: the flash driver's routines run here */
};

/* Words the image reaches by offset alone (the cores count is the VT3626's place). */
#define ZPR_VT3615_CFG_CORES 0x4ACu

/* The keyword from `text` (NULL or empty: the default) into out; -1 for anything but four
 * hex words of at most 8 digits, separated by blanks or commas, out then the default. */
static inline int zpr_vt3615_keyword_parse(const char *text, uint32_t out[4]) {
  static const uint32_t fallback[4] = {ZPR_VT3615_KEYWORD_0, ZPR_VT3615_KEYWORD_1, ZPR_VT3615_KEYWORD_2,
                                       ZPR_VT3615_KEYWORD_3};
  for (int i = 0; i < 4; ++i) out[i] = fallback[i];
  if (!text || !*text) return 0;
  uint32_t words[4];
  int n = 0;
  const char *c = text;
  for (;;) {
    while (*c == ' ' || *c == '\t' || *c == ',') ++c;
    if (!*c) break;
    if (c[0] == '0' && (c[1] == 'x' || c[1] == 'X')) c += 2;
    uint32_t v = 0;
    int digits = 0;
    for (;; ++c, ++digits) {
      unsigned d;
      if (*c >= '0' && *c <= '9') d = (unsigned)(*c - '0');
      else if (*c >= 'a' && *c <= 'f') d = (unsigned)(*c - 'a' + 10);
      else if (*c >= 'A' && *c <= 'F') d = (unsigned)(*c - 'A' + 10);
      else break;
      v = (v << 4) | d;
    }
    if (digits == 0 || digits > 8 || n == 4) return -1;
    if (*c && *c != ' ' && *c != '\t' && *c != ',') return -1;
    words[n++] = v;
  }
  if (n != 4) return -1;
  for (int i = 0; i < 4; ++i) out[i] = words[i];
  return 0;
}

#endif
