/* The VT3741's configuration section: 0x788 bytes at the start of global RAM (0x03000000),
 * filled by the boot firmware before reset, read and written by the image and by host
 * tools. Words are 32-bit little-endian in the simulated unit. Shared by the board, the
 * firmware stand-in and host tools. */
#ifndef ZPR_VT3741_ABI_H
#define ZPR_VT3741_ABI_H

#include <stddef.h>
#include <stdint.h>

#define ZPR_VT3741_LOCAL_BASE 0x00400000u /* the low 4 MiB stay unmapped */
#define ZPR_VT3741_GLOBAL_RAM 0x03000000u
#define ZPR_VT3741_GLOBAL_RAM_MAX 0x00800000u /* below the registers at 0x038xxxxx */
#define ZPR_VT3741_CFG ZPR_VT3741_GLOBAL_RAM
#define ZPR_VT3741_CFG_SIZE 0x788u
#define ZPR_VT3741_EXT_MEM 0x03600000u
#define ZPR_VT3741_NEWER_HOSTMEM_CUT 0x00200000u

/* Progress and stop codes in comm_flag. */
enum {
  ZPR_VT3741_CF_RESET = 14,
  ZPR_VT3741_CF_SYSCTL = 15,
  ZPR_VT3741_CF_INTC = 16,
  ZPR_VT3741_CF_TABLES = 17,
  ZPR_VT3741_CF_HEAPS = 18,
  ZPR_VT3741_CF_BSS = 19,
  ZPR_VT3741_CF_LOCAL_OK = 20,
  ZPR_VT3741_CF_GLOBAL_OK = 21,
  ZPR_VT3741_CF_CSTART = 22,
  ZPR_VT3741_CF_BOARD_INIT = 128,
  ZPR_VT3741_CF_HOSTMEM = 241,
  ZPR_VT3741_CF_LOCALMEM = 242,
  ZPR_VT3741_CF_MC_UNKNOWN = 243,
  ZPR_VT3741_CF_MC_WATCHDOG = 244,
  ZPR_VT3741_CF_MC_VOL_LOW = 245,
  ZPR_VT3741_CF_MC_VOL_HIGH = 246,
  ZPR_VT3741_CF_MC_UNIT_LOW = 247,
  ZPR_VT3741_CF_MC_UNIT_HIGH = 248,
  ZPR_VT3741_CF_MC_CPU_LOW = 249,
  ZPR_VT3741_CF_MC_CPU_HIGH = 250
};

/* Machine-check causes the system controller reports. */
enum {
  ZPR_VT3741_MCP_UNIT_HIGH = 1,
  ZPR_VT3741_MCP_UNIT_LOW = 2,
  ZPR_VT3741_MCP_CPU_HIGH = 4,
  ZPR_VT3741_MCP_CPU_LOW = 8,
  ZPR_VT3741_MCP_VOL_HIGH = 16,
  ZPR_VT3741_MCP_VOL_LOW = 32,
  ZPR_VT3741_MCP_WATCHDOG = 64
};

#define ZPR_VT3741_STACK_FILL 0x53544143u /* "STAC" */
#define ZPR_VT3741_STACK_SIZE 0x10000u
#define ZPR_VT3741_KEYWORD_CONSUMED 0xA5A5A5A5u
/* The start-up breakpoint keyword the board and the host tool share. */
#define ZPR_VT3741_KEYWORD_0 0x5A505242u /* "ZPRB" */
#define ZPR_VT3741_KEYWORD_1 0x4B504941u /* "KPIA" */
#define ZPR_VT3741_KEYWORD_2 0x33373431u /* "3741" */
#define ZPR_VT3741_KEYWORD_3 0x0000B5A5u
#define ZPR_VT3741_CMD_SERVER_VALID 0x2A516F6Eu
#define ZPR_VT3741_RTC_MAGIC 0x52544356u

/* The I/O configuration block: 170 16-bit elements; per-slot arrays at these bases. */
#define ZPR_VT3741_SLOTS 16
#define ZPR_VT3741_IO_ELEMENTS 170
#define ZPR_VT3741_IO_TYPE 4
#define ZPR_VT3741_IO_VARIANT 20
#define ZPR_VT3741_IO_CPU 36
#define ZPR_VT3741_IO_SUBTYPE 52
#define ZPR_VT3741_IO_MAP_LO 84
#define ZPR_VT3741_IO_MAP_MID 100
#define ZPR_VT3741_IO_ACCESS 116
#define ZPR_VT3741_IO_FEATURES 132
#define ZPR_VT3741_IO_MAP_HI 148

struct zpr_vt3741_bb_entry {
  uint16_t type, variant;
  uint8_t user[60];
};

struct zpr_vt3741_cfg {
  uint32_t comm_flag;                                  /* 0x000 */
  uint32_t reserved_004[4];                            /* 0x004 */
  uint32_t keyprom_addr;                               /* 0x014 */
  uint32_t appl_addr;                                  /* 0x018 */
  uint32_t hostmem_addr;                               /* 0x01C */
  uint32_t io_config_addr;                             /* 0x020 */
  uint32_t reboot_flag;                                /* 0x024 */
  uint32_t host_subint;                                /* 0x028 */
  uint32_t vcm_version_high;                           /* 0x02C */
  uint32_t vcm_version_low;                            /* 0x030 */
  uint32_t vcm_num_modules;                            /* 0x034 */
  uint32_t vcm_max_name_length;                        /* 0x038 */
  uint32_t vcm_valid_word;                             /* 0x03C */
  uint32_t vcm_first_entry;                            /* 0x040 */
  uint32_t config_version;                             /* 0x044 */
  uint32_t btstrp_version;                             /* 0x048 */
  uint32_t pic_version;                                /* 0x04C */
  uint32_t fl_rec_version;                             /* 0x050 */
  uint32_t boardname;                                  /* 0x054 */
  uint32_t serial_nr;                                  /* 0x058 */
  uint32_t version;                                    /* 0x05C */
  uint32_t revision;                                   /* 0x060 */
  uint32_t sub_version;                                /* 0x064 */
  uint32_t cpu_clock;                                  /* 0x068 */
  uint32_t bus_clock;                                  /* 0x06C */
  uint32_t global_ram_size;                            /* 0x070 */
  uint32_t flash_ram_size;                             /* 0x074 */
  uint32_t local_ram_size;                             /* 0x078 */
  uint32_t end_of_prog;                                /* 0x07C */
  uint32_t stacksize;                                  /* 0x080 */
  uint32_t hostmem_start;                              /* 0x084 */
  uint32_t hostmem_size;                               /* 0x088 */
  uint32_t except_flag;                                /* 0x08C */
  uint32_t sel_flag;                                   /* 0x090 */
  uint32_t STP, STRP, CQP, AQP;                        /* 0x094 */
  uint32_t HostService_Struct;                         /* 0x0A4 */
  uint32_t MallocSecStart;                             /* 0x0A8 */
  uint32_t MallocSecEnd;                               /* 0x0AC */
  uint32_t MallocSecPtr;                               /* 0x0B0 */
  uint32_t ver_string_tbl_ptr;                         /* 0x0B4 */
  uint32_t slv_boot_flag;                              /* 0x0B8 */
  uint32_t overtemp_flag;                              /* 0x0BC */
  uint32_t time_stamp_flag;                            /* 0x0C0 */
  uint32_t time_stamp_resolution;                      /* 0x0C4 */
  uint32_t register_dump[96];                          /* 0x0C8: r0-r31, then f0-f31 as doubles */
  uint32_t exc_addr;                                   /* 0x248 */
  uint32_t exc_srr1;                                   /* 0x24C */
  uint32_t exc_summary;                                /* 0x250 */
  uint32_t exc_counter[12];                            /* 0x254 */
  uint32_t msg_offs;                                   /* 0x284 */
  uint32_t reserved_288;                               /* 0x288 */
  uint8_t keyprom[32];                                 /* 0x28C: version at byte 16, revision at 18 */
  uint32_t key_check_sum;                              /* 0x2AC */
  uint16_t io_config[ZPR_VT3741_IO_ELEMENTS];          /* 0x2B0 */
  uint32_t io_cfg_check_sum;                           /* 0x404 */
  uint32_t board_temp, board_temp_max, board_temp_min; /* 0x408 */
  uint32_t ppc_temp, ppc_temp_max, ppc_temp_min;       /* 0x414 */
  uint32_t vol, vol_max, vol_min;                      /* 0x420 */
  uint16_t io_module_flag[ZPR_VT3741_SLOTS];           /* 0x42C */
  char ppc_appl[256];                                  /* 0x44C */
  char appl_date[16];                                  /* 0x54C */
  uint16_t loader_version;                             /* 0x55C */
  uint16_t loader_filler;                              /* 0x55E */
  uint32_t iabr;                                       /* 0x560 */
  uint32_t kw_iabr[4];                                 /* 0x564 */
  uint32_t exc_dsisr;                                  /* 0x574 */
  uint32_t exc_dar;                                    /* 0x578 */
  uint32_t cr_register_dump;                           /* 0x57C */
  uint32_t xer_register_dump;                          /* 0x580 */
  uint32_t ctr_register_dump;                          /* 0x584 */
  uint32_t lr_register_dump;                           /* 0x588 */
  uint32_t data_cache_flushed;                         /* 0x58C */
  uint32_t kw_cmd_server_valid;                        /* 0x590 */
  uint32_t kw_bfw_stop;                                /* 0x594 */
  uint32_t slvfw_start, slvfw_size;                    /* 0x598 */
  uint32_t memptr_temp_hostmem_start;                  /* 0x5A0 */
  uint32_t hostmem_temp_size;                          /* 0x5A4 */
  uint32_t temp_locked_hostmem_size;                   /* 0x5A8 */
  uint32_t vtflash_error_state;                        /* 0x5AC */
  uint32_t flash_error_state;                          /* 0x5B0 */
  uint32_t memptr_flash_burn_end;                      /* 0x5B4 */
  uint32_t appl_switch_pos;                            /* 0x5B8 */
  uint32_t l2_cache_size;                              /* 0x5BC */
  uint32_t cache_init_code;                            /* 0x5C0 */
  uint32_t vtzpr_flag;                                 /* 0x5C4 */
  struct zpr_vt3741_bb_entry bb_io_cfg[4];             /* 0x5C8 */
  uint32_t bb_io_cfg_check_sum;                        /* 0x6C8 */
  uint16_t system_pld_fw_version[4];                   /* 0x6CC: major, minor, -, mode */
  uint16_t host_pld_fw_version[4];                     /* 0x6D4 */
  uint16_t host_fw_version[4];                         /* 0x6DC */
  uint8_t io_module_pld_fw_version[128];               /* 0x6E4 */
  uint32_t operation_time_counter;                     /* 0x764 */
  uint32_t rtc_starttime_magic;                        /* 0x768 */
  uint16_t rtc_starttime_value[6];                     /* 0x76C */
  uint32_t cn_runstate;                                /* 0x778 */
  uint32_t vtdaqmem_start, vtdaqmem_size;              /* 0x77C */
  uint32_t ext_global_ram_size;                        /* 0x784 */
};

/* Newer hardware: 32-bit controller registers, 31 lines, 24-bit module interrupt maps. */
static inline int zpr_vt3741_is_newer(uint32_t version, uint32_t revision) {
  return version > 1 || (version == 1 && revision >= 20);
}

#endif
