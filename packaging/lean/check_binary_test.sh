#!/bin/sh
# packaging/lean/check_binary.sh against small programs built to need what
# raises the glibc floor above 2.34 (arc4random, packed relative
# relocations), a library beyond glibc's and libgcc_s, or nothing of the
# kind; then against one program built with all of cmake/hardening.cmake's
# flags, and again with each of them taken back in turn, which must fail
# naming it; for each compiler present (the build machine's and, with the
# cross group installed, aarch64's), since the lean binary is checked on
# both.
#
#   check_binary_test.sh SOURCE_DIR
set -eu
# What the programs run here print is read in the C locale's words and order.
export LC_ALL=C
# shellcheck source=packaging/test_lib.sh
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
# A local array (the stack protector's case) written with a length known
# only at run time (the fortified snprintf's).
cat >"$scratch/hardened.c" <<'C'
#include <stdio.h>
int main(int argc, char** argv) {
  char name[16];
  snprintf(name, (size_t)argc, "%s:%d", argv[0], argc);
  return puts(name) < 0;
}
C

# expect NAME pass|fail [TEXT [OBJECT]]: check_binary's verdict on NAME
# linked from OBJECT (default the hardened archive), and the text its
# complaint must hold.
expect() {
  if "$check" "$scratch/$1" "${4:-$scratch/libhardened.a}" 2>"$scratch/err"; then
    [ "$2" = pass ] || fail "check_binary passes $1: $(cat "$scratch/err")"
  else
    [ "$2" = fail ] || fail "check_binary refuses $1: $(cat "$scratch/err")"
    grep -q -- "$3" "$scratch/err" || fail "check_binary on $1 says: $(cat "$scratch/err"), want $3"
  fi
}

for cc in cc aarch64-linux-gnu-gcc; do
  command -v "$cc" >/dev/null 2>&1 || continue
  case "$cc" in
    aarch64-*) branch=-mbranch-protection=standard no_branch=-mbranch-protection=none note="AArch64 feature: BTI, PAC" ;;
    *) branch=-fcf-protection no_branch=-fcf-protection=none note="x86 feature: IBT, SHSTK" ;;
  esac
  cflags="-O2 -fstack-protector-strong -fstack-clash-protection -U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=3 -fPIE $branch"
  ldflags="-pie -Wl,-z,relro,-z,now"
  # build NAME SOURCE [FLAG...]: the program and its object, hardened, with
  # the FLAGs given last (a later flag takes an earlier one back).
  build() {
    name=$1 source=$2
    shift 2
    # shellcheck disable=SC2086 # the flags are words
    "$cc" $cflags "$@" -c -o "$scratch/$name.o" "$scratch/$source"
    # shellcheck disable=SC2086
    "$cc" $ldflags "$@" -o "$scratch/$name" "$scratch/$name.o"
  }
  build hardened hardened.c
  rm -f "$scratch/libhardened.a"
  ar rcs "$scratch/libhardened.a" "$scratch/hardened.o"

  # The hardening: each row takes one flag back, and the check must name
  # what is missing, in the binary or in its object.
  while IFS='|' read -r name flags want; do
    # shellcheck disable=SC2086
    build "$name" hardened.c $flags
    if [ "$want" = pass ]; then
      expect "$name" pass "" "$scratch/$name.o"
    else
      expect "$name" fail "$want" "$scratch/$name.o"
    fi
  done <<ROWS
all||pass
no-pie|-fno-PIE -no-pie|not position-independent
no-now|-Wl,-z,lazy|no BIND_NOW
no-relro|-Wl,-z,norelro|no GNU_RELRO
no-stack-protector|-fno-stack-protector|no __stack_chk_fail
no-fortify|-U_FORTIFY_SOURCE|no fortified __\*_chk
no-fortify-without-optimization|-O0|no fortified __\*_chk
no-branch-protection|$no_branch|no "$note" note
ROWS
  # An archive is checked member by member: one unmarked object among
  # marked ones fails it, named.
  build unmarked hardened.c "$no_branch"
  rm -f "$scratch/libmixed.a"
  ar rcs "$scratch/libmixed.a" "$scratch/hardened.o" "$scratch/unmarked.o"
  expect hardened fail "libmixed.a(unmarked.o) has no \"$note\" note" "$scratch/libmixed.a"
  # A component's fortified call may lie in any of its files; a component
  # with none fails however many files it has.
  expect hardened pass "" "$scratch/no-fortify.o:$scratch/libhardened.a"
  expect hardened fail "no-fortify.o:.*no-fortify-without-optimization.o references no fortified" \
    "$scratch/no-fortify.o:$scratch/no-fortify-without-optimization.o"
  echo "check_binary_test: $cc: each hardening flag taken back failed the check"

  # shellcheck disable=SC2086 # the flags are words, here and below
  "$cc" $cflags $ldflags -o "$scratch/plain" "$scratch/plain.c"
  expect plain pass
  # shellcheck disable=SC2086
  "$cc" $cflags $ldflags -o "$scratch/plain-gcc_s" "$scratch/plain.c" -Wl,--no-as-needed -lgcc_s
  objdump -p "$scratch/plain-gcc_s" | grep -q 'NEEDED *libgcc_s' || fail "$cc: no libgcc_s linked"
  expect plain-gcc_s pass
  # Debian 12's aarch64 linker ignores the option (DT_RELR came to it in
  # binutils 2.41); only a binary that has the section is a case.
  # shellcheck disable=SC2086
  "$cc" $cflags $ldflags -o "$scratch/relr" "$scratch/plain.c" -Wl,-z,pack-relative-relocs 2>/dev/null
  if readelf -d "$scratch/relr" | grep -q '(RELR)'; then
    expect relr fail GLIBC_ABI_DT_RELR
  fi
  # shellcheck disable=SC2086
  "$cc" $cflags $ldflags -o "$scratch/arc4random" "$scratch/arc4random.c"
  expect arc4random fail GLIBC_2.36
  # shellcheck disable=SC2086
  if "$cc" $cflags $ldflags -o "$scratch/zlib" "$scratch/zlib.c" -lz 2>/dev/null; then
    expect zlib fail "needs libz.so.1"
  fi
  echo "check_binary_test: $cc: the floor and the libraries held"
done
