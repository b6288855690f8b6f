# VT3626 image placement: text above every board window, writable segments at the start
# of cached global memory.
set(ZPR_VT3626_TEXT 0x40000000)
set(ZPR_VT3626_DATA 0x00400000)
