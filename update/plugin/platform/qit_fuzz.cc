// Fuzz target: the Qit reader over arbitrary file contents, then every object enumerated.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "tests/fuzz/fuzz_target.h"
#include "update/plugin/platform/qit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  char path[] = "/tmp/qitfuzzXXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return 0;
  if (write(fd, data, size) != static_cast<ssize_t>(size)) {
    close(fd);
    unlink(path);
    return 0;
  }
  close(fd);
  QITQitRef q = QITQitOpen(path, 0);
  unlink(path);
  if (!q) return 0;
  QITQitEnumeratorRef e = QITQitEnumeratorNew(q);
  while (QITFSObjectRef o = QITQitEnumeratorNext(e)) {
    (void)QITFSObjectPathName(o);
    QITFSObjectFree(o);
  }
  QITQitEnumeratorFree(e);
  QITQitFree(q);
  return 0;
}
