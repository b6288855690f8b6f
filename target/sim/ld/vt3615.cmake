# VT3615 image placement: the same windows as the VT3626 (local memory from 0x00400000,
# the host window at 0x20000000), text above every board window.
set(ZPR_VT3615_TEXT 0x40000000)
set(ZPR_VT3615_DATA 0x00400000)
