/* token-ready FILE [MAX_AGE_SECONDS]: the image's probe program. The image
 * holds no shell, so Kubernetes' exec probes run this.
 *
 * Exits 0 when FILE is a regular file that is not empty and, when
 * MAX_AGE_SECONDS is given, was last modified at most that many seconds ago;
 * else 1, after one line on standard error saying why (an exec probe's
 * output is what `kubectl describe` shows for a failed probe). Exits 2 on a
 * wrong command line: MAX_AGE_SECONDS is a whole number of seconds, 1 or
 * more, in decimal digits only.
 *
 * Without MAX_AGE_SECONDS it is the startup probe: is the first token
 * there? With it, the liveness probe: the service replaces the file at
 * every mint, so a file older than the bound means the refresh loop has
 * stopped. A modification time in the future (the clock set back) counts
 * as fresh. It looks only at the file's metadata: the token is never read. */
#include <ctype.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

/* Ten years: far above any token lifetime; the parse stops there, so it
 * cannot overflow. */
static const long long kMaxAgeLimit = 10LL * 366 * 24 * 3600;

/* Returns the number of seconds in text, or -1 unless it is 1 to
 * kMaxAgeLimit written in decimal digits alone. */
static long long parseSeconds(const char* text) {
  long long value = 0;
  if (*text == '\0') return -1;
  for (; *text != '\0'; ++text) {
    if (*text < '0' || *text > '9') return -1;
    value = value * 10 + (*text - '0');
    if (value > kMaxAgeLimit) return -1;
  }
  return value > 0 ? value : -1;
}

int main(int argc, char** argv) {
  struct stat st;
  long long maxAge = 0;
  if (argc != 2 && argc != 3) {
    fputs("usage: token-ready FILE [MAX_AGE_SECONDS]\n", stderr);
    return 2;
  }
  if (argc == 3 && (maxAge = parseSeconds(argv[2])) < 0) {
    fprintf(stderr,
            "token-ready: MAX_AGE_SECONDS must be a whole number of seconds from 1 to %lld: %s\n",
            kMaxAgeLimit, argv[2]);
    return 2;
  }
  const char* path = argv[1];
  if (stat(path, &st) != 0) {
    char reason[128];
    snprintf(reason, sizeof reason, "%s", strerror(errno));
    reason[0] = (char)tolower((unsigned char)reason[0]);
    fprintf(stderr, "token-ready: stat %s: %s\n", path, reason);
    return 1;
  }
  if (!S_ISREG(st.st_mode)) {
    fprintf(stderr, "token-ready: %s is not a regular file\n", path);
    return 1;
  }
  if (st.st_size == 0) {
    fprintf(stderr, "token-ready: %s is empty\n", path);
    return 1;
  }
  if (maxAge > 0) {
    long long age = (long long)time(NULL) - (long long)st.st_mtime;
    if (age > maxAge) {
      fprintf(stderr, "token-ready: %s was written %lld s ago, more than %lld s\n", path, age,
              maxAge);
      return 1;
    }
  }
  return 0;
}
