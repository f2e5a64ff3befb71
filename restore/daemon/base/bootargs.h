// The kernel boot arguments, as the daemon reads them.
//
// ReadBootArgs fills buf (zero-filled first, at most len - 1 characters) from the
// system-control value "kern.bootargs"; it prints the system error with the prefix
// "sysctlbyname(kern.bootargs) -> 0" and returns false when they cannot be read.
// CachedBootArgs reads them once into a 256-byte cache (the first time it is asked; empty
// or unreadable boot arguments leave it empty) and returns it; its contents never change
// afterwards. Thread-safe.
// BootArgsContain tells whether the boot arguments read afresh contain `word`.
#pragma once

#include <stddef.h>

namespace tolvar {

constexpr size_t kBootArgsSize = 256;

bool ReadBootArgs(char* buf, size_t len);
const char* CachedBootArgs();
bool BootArgsContain(const char* word);

}  // namespace tolvar
