// causes: prints how the C library it is built against words the causes of
// the failures that the tests bring about, one "NAME: text" a line, so that
// the tests expect each C library's own words.

#include <errno.h>
#include <stdio.h>
#include <string.h>

int main() {
  const struct {
    const char* name;
    int code;
  } causes[] = {{"EBADF", EBADF}, {"EFBIG", EFBIG},   {"EINVAL", EINVAL},
                {"EIO", EIO},     {"EISDIR", EISDIR}, {"ENOSPC", ENOSPC},
                {"EPIPE", EPIPE}};
  for (const auto& cause : causes) {
    if (printf("%s: %s\n", cause.name, strerror(cause.code)) < 0) {
      return 1;
    }
  }
  return fclose(stdout) == 0 ? 0 : 1;
}
