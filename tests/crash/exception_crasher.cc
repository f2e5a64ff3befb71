// A program that raises an uncaught exception through the property-list library:
//
//   exception_crasher
//
// It calls exception_crasher_outer, which calls exception_crasher_inner, which raises; the
// process ends by SIGABRT with the raising stack recorded for the crash reporter.
#include "platform/plist/yk.h"

extern "C" {

void exception_crasher_inner(YkArrayRef a);
void exception_crasher_outer(YkArrayRef a);

__attribute__((noinline)) void exception_crasher_inner(YkArrayRef a) {
  if (YkArrayGetValueAtIndex(a, 5) == nullptr)
    YkExceptionRaise("YkRangeException", "index 5 beyond bounds [0 .. 0]");
}

__attribute__((noinline)) void exception_crasher_outer(YkArrayRef a) {
  exception_crasher_inner(a);
  __asm__ volatile("");  // keeps the call above from becoming a jump
}

}  // extern "C"

int main() {
  YkMutableArrayRef a = YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks);
  YkArrayAppendValue(a, YKSTR("one"));
  exception_crasher_outer(a);
  YkRelease(a);
  return 0;
}
