/* The configuration section's layout, held byte for byte at compile time: built for the
 * host process and, in the cross check, for the PowerPC. */
#include <assert.h>
#include <stddef.h>

#include "zpr_vt3741_abi.h"

/* A mismatch stops the build with the field's name as the message. Each row gives the distance
   from the section's start, so a field inserted or resized further up shows at the first row it
   moves. */
#define AT(field, offset) static_assert(offsetof(struct zpr_vt3741_cfg, field) == (offset), #field)
/* Checks an index constant of the I/O block, whose elements are 16 bits wide: the index doubled is
   the byte offset. ZPR_VT3741_IO_TYPE at byte 8 therefore has to be element 4, at 0x2B8 in the
   section. */
#define IO(element, byte) \
  static_assert(offsetof(struct zpr_vt3741_cfg, io_config) + 2u * (element) == 0x2B0u + (byte), #element)

AT(comm_flag, 0x000);
AT(reserved_004, 0x004);
AT(keyprom_addr, 0x014);
AT(appl_addr, 0x018);
AT(hostmem_addr, 0x01C);
AT(io_config_addr, 0x020);
AT(reboot_flag, 0x024);
AT(host_subint, 0x028);
AT(vcm_version_high, 0x02C);
AT(vcm_version_low, 0x030);
AT(vcm_num_modules, 0x034);
AT(vcm_max_name_length, 0x038);
AT(vcm_valid_word, 0x03C);
AT(vcm_first_entry, 0x040);
AT(config_version, 0x044);
AT(btstrp_version, 0x048);
AT(pic_version, 0x04C);
AT(fl_rec_version, 0x050);
AT(boardname, 0x054);
AT(serial_nr, 0x058);
AT(version, 0x05C);
AT(revision, 0x060);
AT(sub_version, 0x064);
AT(cpu_clock, 0x068);
AT(bus_clock, 0x06C);
AT(global_ram_size, 0x070);
AT(flash_ram_size, 0x074);
AT(local_ram_size, 0x078);
AT(end_of_prog, 0x07C);
AT(stacksize, 0x080);
AT(hostmem_start, 0x084);
AT(hostmem_size, 0x088);
AT(except_flag, 0x08C);
AT(sel_flag, 0x090);
AT(STP, 0x094);
AT(STRP, 0x098);
AT(CQP, 0x09C);
AT(AQP, 0x0A0);
AT(HostService_Struct, 0x0A4);
AT(MallocSecStart, 0x0A8);
AT(MallocSecEnd, 0x0AC);
AT(MallocSecPtr, 0x0B0);
AT(ver_string_tbl_ptr, 0x0B4);
AT(slv_boot_flag, 0x0B8);
AT(overtemp_flag, 0x0BC);
AT(time_stamp_flag, 0x0C0);
AT(time_stamp_resolution, 0x0C4);
AT(register_dump, 0x0C8);
AT(exc_addr, 0x248);
AT(exc_srr1, 0x24C);
AT(exc_summary, 0x250);
AT(exc_counter, 0x254);
AT(msg_offs, 0x284);
AT(reserved_288, 0x288);
AT(keyprom, 0x28C);
AT(key_check_sum, 0x2AC);
/* The IO macro repeats this 0x2B0, so the two change together. The block's 340 bytes (0x154) end
   at 0x404, where its checksum follows without a gap. */
AT(io_config, 0x2B0);
AT(io_cfg_check_sum, 0x404);
AT(board_temp, 0x408);
AT(board_temp_max, 0x40C);
AT(board_temp_min, 0x410);
AT(ppc_temp, 0x414);
AT(ppc_temp_max, 0x418);
AT(ppc_temp_min, 0x41C);
AT(vol, 0x420);
AT(vol_max, 0x424);
AT(vol_min, 0x428);
AT(io_module_flag, 0x42C);
AT(ppc_appl, 0x44C);
AT(appl_date, 0x54C);
AT(loader_version, 0x55C);
AT(loader_filler, 0x55E);
AT(iabr, 0x560);
AT(kw_iabr, 0x564);
AT(exc_dsisr, 0x574);
AT(exc_dar, 0x578);
AT(cr_register_dump, 0x57C);
AT(xer_register_dump, 0x580);
AT(ctr_register_dump, 0x584);
AT(lr_register_dump, 0x588);
AT(data_cache_flushed, 0x58C);
AT(kw_cmd_server_valid, 0x590);
AT(kw_bfw_stop, 0x594);
AT(slvfw_start, 0x598);
AT(slvfw_size, 0x59C);
AT(memptr_temp_hostmem_start, 0x5A0);
AT(hostmem_temp_size, 0x5A4);
AT(temp_locked_hostmem_size, 0x5A8);
AT(vtflash_error_state, 0x5AC);
AT(flash_error_state, 0x5B0);
AT(memptr_flash_burn_end, 0x5B4);
AT(appl_switch_pos, 0x5B8);
AT(l2_cache_size, 0x5BC);
AT(cache_init_code, 0x5C0);
AT(vtzpr_flag, 0x5C4);
/* The 0x100 bytes up to the checksum hold four entries of 64 bytes, the number
   vt3741_bb_hw_config_section_get searches. */
AT(bb_io_cfg, 0x5C8);
AT(bb_io_cfg_check_sum, 0x6C8);
AT(system_pld_fw_version, 0x6CC);
AT(host_pld_fw_version, 0x6D4);
AT(host_fw_version, 0x6DC);
AT(io_module_pld_fw_version, 0x6E4);
AT(operation_time_counter, 0x764);
AT(rtc_starttime_magic, 0x768);
AT(rtc_starttime_value, 0x76C);
AT(cn_runstate, 0x778);
AT(vtdaqmem_start, 0x77C);
AT(vtdaqmem_size, 0x780);
AT(ext_global_ram_size, 0x784);
/* Start-up halts when host memory begins less than this size into global RAM, so the constant has
   to match the real end of the section. */
static_assert(sizeof(struct zpr_vt3741_cfg) == ZPR_VT3741_CFG_SIZE, "section size");
static_assert(sizeof(struct zpr_vt3741_bb_entry) == 64, "base-board entry");

/* Per-slot values are read at the constant plus the slot number. The 32 bytes from here to the
   variants hold 16 values, and the type of slot 3 lies at byte 8 + 6 = 14. */
IO(ZPR_VT3741_IO_TYPE, 8);
IO(ZPR_VT3741_IO_VARIANT, 40);
IO(ZPR_VT3741_IO_CPU, 72);
IO(ZPR_VT3741_IO_SUBTYPE, 104);
IO(ZPR_VT3741_IO_MAP_LO, 168);
IO(ZPR_VT3741_IO_MAP_MID, 200);
IO(ZPR_VT3741_IO_ACCESS, 232);
IO(ZPR_VT3741_IO_FEATURES, 264);
/* The high map byte stands apart from the low and middle ones, behind access class and features;
   slot_map puts the three together. */
IO(ZPR_VT3741_IO_MAP_HI, 296);
IO(ZPR_VT3741_IO_ELEMENTS, 340);
static_assert(sizeof(((struct zpr_vt3741_cfg *)0)->io_config) == 340, "I/O configuration block");

/* Something for the object file to hold. */
const unsigned vt3741_cfg_section_size = ZPR_VT3741_CFG_SIZE;
