// Logging helpers of the STM32 flash routines.
#pragma once

#include "probe/core/chain.h"
#include "probe/core/errors.h"

// The log key of the connection that owns the access port.
const char* stm_logkey(ZDap_t* ap);

// Logs one controller register: "<name padded to 16> @ 0x<addr> : 0x<value>", or "read failed".
void stm_dump_reg(ZDap_t* ap, const char* name, uint64_t addr);

// Verify-logs in the "{file:function@line} [code] " form; STM_VERIFY0 for messages without
// fields of their own.
#define STM_VERIFY(key, mask, rc, fmt, ...) \
  ZDverify_code(key, mask, rc, fmt, __FILE_NAME__, __func__, __LINE__, ZDstrerror(rc), __VA_ARGS__)
#define STM_VERIFY0(key, mask, rc, fmt) \
  ZDverify_code(key, mask, rc, fmt, __FILE_NAME__, __func__, __LINE__, ZDstrerror(rc))
