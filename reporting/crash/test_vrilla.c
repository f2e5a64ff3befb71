/* Tracing library stand-in for tests: the dump function writes a fixed text. */
#include <string.h>
#include <unistd.h>

int vrilla_dump_output_sync(int fd);

int vrilla_dump_output_sync(int fd) {
  const char text[] = "vrilla trace\n";
  return write(fd, text, strlen(text)) == (ssize_t)strlen(text) ? 0 : -1;
}
