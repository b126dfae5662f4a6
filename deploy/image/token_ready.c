/* token-ready PATH: exits 0 when PATH is a regular file that is not empty,
 * else 1 (2 on a wrong command line). The image holds no shell, so this is
 * what a Kubernetes startup probe runs to wait for the first token. It only
 * looks at the file's metadata: the token itself is never read. */
#include <sys/stat.h>

int main(int argc, char** argv) {
  struct stat st;
  if (argc != 2) return 2;
  return stat(argv[1], &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 ? 0 : 1;
}
