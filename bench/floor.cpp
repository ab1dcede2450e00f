// The per-character floor: the bytes pyramid writes for the size on standard
// input, one unlocked character write at a time through a stream taken once,
// into a 64 KiB buffer, and nothing else: no checks.

#include <cstdio>

static void put(int c, std::FILE* out) {
#if defined(_WIN32)
  _fputc_nolock(c, out);
#else
  putc_unlocked(c, out);
#endif
}

int main() {
  std::FILE* const out = stdout;
  static char buffer[1 << 16];
  std::setvbuf(out, buffer, _IOFBF, sizeof buffer);
  std::fputs("Enter pyramid size: ", out);
  long long read = 0;
  if (std::scanf("%lld", &read) != 1) {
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
    put('\n', out);
  }
  return 0;
}
