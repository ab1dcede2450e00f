// A size read the naive way, with scanf("%d"), for the memory test to measure.
// The C library keeps every digit of the number in memory while it reads, so
// a long run of digits must show up in this program's peak.

#include <cstdio>

int main() {
  int size = 0;
  if (std::scanf("%d", &size) != 1) {
    size = 0;
  }
  std::printf("%d\n", size);
  return 0;
}
