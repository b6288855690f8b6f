# VT3741 image placement: data and bss in local RAM from 0x00400000, text above every
# board window.
set(ZPR_VT3741_TEXT 0x40000000)
set(ZPR_VT3741_DATA 0x00400000)
