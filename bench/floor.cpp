// The per-character floor: the bytes pyramid writes for the size on standard
// input, one unlocked character write at a time through a stream taken once,
// into a 64 KiB buffer, and nothing else: no checks. On Windows, as pyramid
// does, standard output is binary and each line feed follows a carriage
// return written on its own.

// Only the C library's header, so that it builds against musl too.
#include <stdio.h>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

static void put(int c, FILE* out) {
#if defined(_WIN32)
  _fputc_nolock(c, out);
#else
  putc_unlocked(c, out);
#endif
}

int main() {
  FILE* const out = stdout;
#if defined(_WIN32)
  _setmode(_fileno(out), _O_BINARY);
#endif
  static char buffer[1 << 16];
  setvbuf(out, buffer, _IOFBF, sizeof buffer);
  fputs("Enter pyramid size: ", out);
  long long read = 0;
  if (scanf("%lld", &read) != 1) {
    return 1;
  }
  const long long n = read;  // a copy the compiler may keep in a register
  for (long long row = 0; row < n; ++row) {
    for (long long k = 0; k < row; ++k) {
      put(' ', out);
    }
    const long long stars = 2 * (n - row) - 1;
    for (long long k = 0; k < stars; ++k) {
      put('*', out);
    }
#if defined(_WIN32)
    put('\r', out);
#endif
    put('\n', out);
  }
  return 0;
}
