#!/bin/sh
# packaging/lean/check_binary.sh against small programs built to need what
# raises the glibc floor above 2.34 (arc4random, packed relative
# relocations), a library beyond glibc's and libgcc_s, or nothing of the
# kind; for each compiler present (the build machine's and, with the cross
# group installed, aarch64's), since the lean binary is checked on both.
#
#   check_binary_test.sh SOURCE_DIR
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C
. "$(dirname "$0")/../test_lib.sh"
check="$1/packaging/lean/check_binary.sh"

cat >"$scratch/plain.c" <<'C'
#include <stdio.h>
#include <sys/random.h>
static const char* names[] = {"a", "b"}; /* relative relocations in a PIE */
int main(int argc, char** argv) {
  unsigned v = 0;
  (void)argv;
  if (getrandom(&v, sizeof v, 0) < 0) return 1;
  return puts(names[argc & 1]) < 0;
}
C
cat >"$scratch/arc4random.c" <<'C'
#include <stdlib.h>
int main(void) { return (int)(arc4random() & 1); }
C
cat >"$scratch/zlib.c" <<'C'
#include <zlib.h>
int main(void) { return zlibVersion()[0] == '0'; }
C

# expect NAME pass|fail [TEXT]: check_binary's verdict on NAME, and the
# text its complaint must hold.
expect() {
  if "$check" "$scratch/$1" 2>"$scratch/err"; then
    [ "$2" = pass ] || fail "check_binary passes $1: $(cat "$scratch/err")"
  else
    [ "$2" = fail ] || fail "check_binary refuses $1: $(cat "$scratch/err")"
    grep -q -- "$3" "$scratch/err" || fail "check_binary on $1 says: $(cat "$scratch/err"), want $3"
  fi
}

for cc in cc aarch64-linux-gnu-gcc; do
  command -v "$cc" >/dev/null 2>&1 || continue
  "$cc" -O2 -o "$scratch/plain" "$scratch/plain.c"
  expect plain pass
  "$cc" -O2 -o "$scratch/plain-gcc_s" "$scratch/plain.c" -Wl,--no-as-needed -lgcc_s
  objdump -p "$scratch/plain-gcc_s" | grep -q 'NEEDED *libgcc_s' || fail "$cc: no libgcc_s linked"
  expect plain-gcc_s pass
  # Debian 12's aarch64 linker ignores the option (DT_RELR came to it in
  # binutils 2.41); only a binary that has the section is a case.
  "$cc" -O2 -o "$scratch/relr" "$scratch/plain.c" -Wl,-z,pack-relative-relocs 2>/dev/null
  if readelf -d "$scratch/relr" | grep -q '(RELR)'; then
    expect relr fail GLIBC_ABI_DT_RELR
  fi
  "$cc" -O2 -o "$scratch/arc4random" "$scratch/arc4random.c"
  expect arc4random fail GLIBC_2.36
  if "$cc" -O2 -o "$scratch/zlib" "$scratch/zlib.c" -lz 2>/dev/null; then
    expect zlib fail "needs libz.so.1"
  fi
  echo "check_binary_test: $cc: the floor and the libraries held"
done
