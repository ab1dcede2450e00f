// pyramid: asks for a size and draws an inverted pyramid of asterisks.
//
// Row i (counting from 0 at the top) is i blanks, then 2 * (size - i) - 1
// asterisks, then a newline. Every character goes out on its own, so memory
// stays the same whatever the size.

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

// A lost figure is not a success: say why on standard error and exit with 1.
[[noreturn]] static void write_failed() {
  const char* why = std::strerror(errno);
  // Should standard error fail too, the status still tells.
  (void)std::fprintf(stderr, "pyramid: write error: %s\n", why);
  std::exit(EXIT_FAILURE);
}

static void put(int c) {
  // One thread, so the lock-free form is safe and much faster.
#if defined(_WIN32)
  const int written = _putchar_nolock(c);
#else
  const int written = putchar_unlocked(c);
#endif
  if (written == EOF) {
    write_failed();
  }
}

int main() {
  // A larger buffer than the default; it must be given, since the C library
  // ignores a size given without one. Should this fail, the default serves.
  static std::array<char, 1 << 16> buffer;
  (void)std::setvbuf(stdout, buffer.data(), _IOFBF, buffer.size());

  // The prompt has no line end, so flush it before waiting for input.
  if (std::printf("Enter pyramid size: ") < 0 || std::fflush(stdout) != 0) {
    write_failed();
  }

  // Skips white space, takes an optional sign and decimal digits, and stops
  // at the first other character. It gives 0 when there is no number and the
  // nearest bound when the number is out of range, in constant memory.
  int size = 0;
  std::cin >> size;

  for (int i = 0; i < size; ++i) {
    for (int i2 = 0; i2 < i; ++i2) {
      put(' ');
    }
    // The top rows of the largest sizes hold more than INT32_MAX asterisks.
    const std::int64_t stars = 2 * (static_cast<std::int64_t>(size) - i) - 1;
    for (std::int64_t i2 = 0; i2 < stars; ++i2) {
      put('*');
    }
    put('\n');
  }

  if (std::fflush(stdout) != 0) {
    write_failed();
  }
  return 0;
}
