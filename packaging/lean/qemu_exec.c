/* An exec wrapper that runs one binary of another architecture under
 * qemu's user-mode emulation, calling qemu by its path, so that nothing is
 * registered with binfmt_misc. The emulated program gets this wrapper's
 * argv[0] (qemu -0), its arguments and its environment unchanged, and
 * qemu's process is this process, so a test sees the wrapper as the
 * program: its PID, its exit status or signal, its descriptors.
 * qemu_wrapper.sh compiles it with QEMU, SYSROOT (where the emulated
 * loader and libraries are looked up first, qemu -L) and TARGET built in. */
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  char** args = calloc((size_t)argc + 7, sizeof *args);
  int n = 0;
  int i;
  if (args == NULL) return 127;
  args[n++] = QEMU;
  args[n++] = "-L";
  args[n++] = SYSROOT;
  args[n++] = "-0";
  args[n++] = argc > 0 ? argv[0] : TARGET;
  args[n++] = TARGET;
  for (i = 1; i < argc; ++i) args[n++] = argv[i];
  args[n] = NULL;
  execv(QEMU, args);
  perror(QEMU);
  return 127;
}
