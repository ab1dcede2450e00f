// The per-character floor: the bytes pyramid writes for the size on standard
// input, one putchar_unlocked at a time into a 64 KiB buffer, and nothing
// else: no checks.

#include <cstdio>

int main() {
  static char buffer[1 << 16];
  std::setvbuf(stdout, buffer, _IOFBF, sizeof buffer);
  std::fputs("Enter pyramid size: ", stdout);
  long long read = 0;
  if (std::scanf("%lld", &read) != 1) {
    return 1;
  }
  const long long n = read;  // a copy the compiler may keep in a register
  for (long long row = 0; row < n; ++row) {
    for (long long k = 0; k < row; ++k) {
      putchar_unlocked(' ');
    }
    const long long stars = 2 * (n - row) - 1;
    for (long long k = 0; k < stars; ++k) {
      putchar_unlocked('*');
    }
    putchar_unlocked('\n');
  }
  return 0;
}
