"""Numbers of the TRZ image shared by the host's writer and the board's variable manager.

The board reads them once when its variable module starts; an image written with other
values is refused there. The node record layout is fixed: five 32-bit words, the node
type in the top byte of the second word and the array flag in bit 23 below it.
"""

# Listing modes of VariableManager.GetNodeSubElements (bits, may be combined).
ELEMENTS = 0x1
GROUPS = 0x2

# Second word of a node record: (word >> 23) & FLAG_MASK is the array flag,
# (word >> 24) & NODE_TYPE_MASK the node type (0 group, else data type code + 1),
# word & GROUP_LENGTH_MASK a group's member count or an array's record index.
FLAG_MASK = 0x1
NODE_TYPE_MASK = 0xFF
GROUP_LENGTH_MASK = 0x7FFFFF

TRC_HEADER_SIZE = 24
TRC_INFO_SIZE = 20

MAGIC_NUMBER = 0x315A5254  # "TRZ1" in the image's little-endian byte order
TRZ_VERSION = 0x01010002   # 1.1.0.2, the first version with a sampling table
