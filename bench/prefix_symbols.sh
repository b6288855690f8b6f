#!/bin/sh
# prefix_symbols.sh LD NM OBJCOPY OUT IN...: links IN into one relocatable object OUT whose
# defined global symbols carry the prefix unchecked_, so that a second build of board code
# can sit beside the first in one benchmark.
set -eu
ld=$1 nm=$2 objcopy=$3 out=$4
shift 4
"$ld" -r -o "$out.r" "$@"
"$nm" --defined-only -g "$out.r" | awk 'NF == 3 { print $3, "unchecked_" $3 }' > "$out.names"
"$objcopy" --redefine-syms="$out.names" "$out.r" "$out"
rm -f "$out.r"
