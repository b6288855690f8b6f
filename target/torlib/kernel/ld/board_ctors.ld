/* The image's static constructors and destructors run from the board's background thread
 * (after the board library's pre-main initialisation), not from the C library's start:
 * their sections are gathered here, apart from those of the C run-time files and of the
 * simulator, which belong to the process. */
SECTIONS
{
  .vt_init_array :
  {
    PROVIDE_HIDDEN (__vt_init_array_start = .);
    KEEP (*(EXCLUDE_FILE (*crt1.o *crti.o *crtn.o *crtbegin*.o *crtend*.o *libzpr_sim_*.a:*) .init_array .ctors))
    PROVIDE_HIDDEN (__vt_init_array_end = .);
  }
  .vt_fini_array :
  {
    PROVIDE_HIDDEN (__vt_fini_array_start = .);
    KEEP (*(EXCLUDE_FILE (*crt1.o *crti.o *crtn.o *crtbegin*.o *crtend*.o *libzpr_sim_*.a:*) .fini_array .dtors))
    PROVIDE_HIDDEN (__vt_fini_array_end = .);
  }
}
INSERT BEFORE .init_array;
