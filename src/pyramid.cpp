// pyramid: asks for a size and draws an inverted pyramid of asterisks.
//
// Row i (counting from 0 at the top) is i blanks, then 2 * (size - i) - 1
// asterisks, then a newline. Every character goes out on its own, so memory
// stays the same whatever the size.

// Only the C library's own headers: the shipped Linux programs are built
// against musl, and the C++ library's headers are configured for glibc.
#include <ctype.h>
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <winerror.h>
#endif

// The two streams whose failure ends the program.
enum class Stream { input, output };

// Says on standard error that reading or writing failed and why, and exits
// with 1. A failure that the C library records with no cause says what it
// can.
[[noreturn]] static void fail(Stream stream) {
  const bool output = stream == Stream::output;
  const int cause = errno;
  const char* why = output ? "output cut short" : "input cut short";
#if defined(_MSC_VER)
  // The Microsoft C runtime deprecates strerror in favour of its own form.
  char text[128] = {};
  if (cause != 0 && strerror_s(text, sizeof text, cause) == 0) {
    why = text;
  }
#else
  if (cause != 0) {
    why = strerror(cause);
  }
#endif
  // Should standard error fail too, the status still tells.
  (void)fprintf(stderr, "pyramid: %s error: %s\n", output ? "write" : "read",
                why);
  exit(EXIT_FAILURE);
}

// A lost figure is not a success.
[[noreturn]] static void write_failed() {
#if defined(_WIN32)
  // Windows has no broken-pipe signal: a reader that went away, as in
  // `pyramid | more`, ends the program quietly, as the signal does elsewhere.
  const unsigned long cause = _doserrno;
  if (cause == ERROR_BROKEN_PIPE || cause == ERROR_NO_DATA ||
      cause == ERROR_PIPE_NOT_CONNECTED) {
    exit(EXIT_FAILURE);
  }
#endif
  fail(Stream::output);
}

// One thread, so the unlocked forms are safe, and much faster per character.
// The stream is taken once: on Windows naming stdout is a function call.
static int get(FILE* in) {
#if defined(_WIN32)
  return _getc_nolock(in);
#else
  return getc_unlocked(in);
#endif
}

static void put(int c, FILE* out) {
#if defined(_WIN32)
  const int written = _fputc_nolock(c, out);
#else
  const int written = putc_unlocked(c, out);
#endif
  if (written == EOF) {
    write_failed();
  }
}

// Reads a whole number as scanf("%d") does: white space first, an optional
// sign, then decimal digits up to the first other character, which is put
// back. No number gives 0; a number out of range gives the nearest bound.
// Not scanf itself: it is undefined out of range, and some C libraries keep
// every digit in memory while they read.
static int read_size(FILE* in) {
  int c = get(in);
  while (isspace(c) != 0) {
    c = get(in);
  }
  const bool negative = c == '-';
  if (c == '-' || c == '+') {
    c = get(in);
  }
  // Held one past INT_MAX at most, so that INT_MIN fits.
  const int64_t limit = int64_t{INT_MAX} + 1;
  int64_t magnitude = 0;
  for (; isdigit(c) != 0; c = get(in)) {
    magnitude = magnitude * 10 + (c - '0');
    if (magnitude > limit) {
      magnitude = limit;
    }
  }
  if (c != EOF) {
    (void)ungetc(c, in);
  }
  if (negative) {
    return static_cast<int>(-magnitude);
  }
  return static_cast<int>(magnitude < limit ? magnitude : INT_MAX);
}

int main() {
  FILE* const in = stdin;
  FILE* const out = stdout;
#if defined(_WIN32)
  // In text mode the C runtime writes a buffer in pieces, and when a piece
  // after the first fails it keeps no cause. In binary mode a flush is one
  // write, whose failure keeps its cause; the program writes the carriage
  // return before each line feed itself. Standard input stays in text mode.
  (void)_setmode(_fileno(out), _O_BINARY);
#endif

  // A larger buffer than the default; it must be given, since the C library
  // ignores a size given without one. Should this fail, the default serves.
  static char buffer[1 << 16];
  (void)setvbuf(out, buffer, _IOFBF, sizeof buffer);

  // The prompt has no line end, so flush it before waiting for input.
  if (printf("Enter pyramid size: ") < 0 || fflush(out) != 0) {
    write_failed();
  }
  // From here on a failure's cause is its own, never an old one.
  errno = 0;
#if defined(_WIN32)
  _doserrno = 0;
#endif

  const int size = read_size(in);
  // Input that cannot be read is no answer, even after some digits came.
  if (ferror(in) != 0) {
    fail(Stream::input);
  }

  for (int i = 0; i < size; ++i) {
    for (int i2 = 0; i2 < i; ++i2) {
      put(' ', out);
    }
    // The top rows of the largest sizes hold more than INT_MAX asterisks.
    const int64_t stars = 2 * (static_cast<int64_t>(size) - i) - 1;
    for (int64_t i2 = 0; i2 < stars; ++i2) {
      put('*', out);
    }
#if defined(_WIN32)
    put('\r', out);
#endif
    put('\n', out);
  }

  // Closing reports what the last flush may not: a network file system or a
  // quota can refuse the data only then.
  if (fclose(out) != 0) {
    write_failed();
  }
  return 0;
}
