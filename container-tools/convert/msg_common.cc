/*
 * Formats printf-style messages and hands the text to a writer callback held in the context, which
 * also keeps an index of message entries by number. The index is an array of pointers that
 * msgAddMessages grows and re-sorts, because msgFind searches it by bisection. Both the sort and
 * the search order numbers through SignedDifference, so they agree. Separately, msgPlistFormat
 * rewrites a printf format into one with numbered object placeholders.
 */
#include "container-tools/convert/msg_common.h"

#include <cstdlib>
#include <cstring>

extern "C" void msgWriteV(msg_ctx* ctx, const char* format, va_list ap) {
  if (ctx == nullptr) return;
  msg_writer_t w = ctx->log_pass ? ctx->log_writer : ctx->writer;
  if (w == nullptr) return;
  char buf[1024];
  va_list copy;
  // Formatting consumes a va_list, so each pass works on its own copy and ap stays usable for the
  // second, larger attempt.
  va_copy(copy, ap);
  int n = vsnprintf(buf, sizeof buf, format, copy);
  va_end(copy);
  if (n < 0) {
    w(ctx, " * * * cannot allocate memory * * *\n");
    return;
  }
  // n leaves out the terminator: 1023 characters still fit in buf, while 1024 would be cut and
  // take the heap path.
  if (static_cast<size_t>(n) < sizeof buf) {
    w(ctx, buf);
    return;
  }
  char* big = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
  if (big == nullptr) {
    w(ctx, "* * * cannot allocate memory * * *\n");
    return;
  }
  va_copy(copy, ap);
  int m = vsnprintf(big, static_cast<size_t>(n) + 1, format, copy);
  va_end(copy);
  if (m < 0 || m > n) {
    w(ctx, " * * * cannot allocate memory * * *\n");
  } else {
    w(ctx, big);
  }
  free(big);
}

extern "C" void msgWrite(msg_ctx* ctx, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  msgWriteV(ctx, format, ap);
  va_end(ap);
}

namespace {

bool IsConversionLetter(char c) {
  return c != '\0' && strchr("ACDEFGOSUXacdefginopsux", c) != nullptr;
}

}  // namespace

// Returns a malloc'd string that the caller frees, or null. Flags, width and precision are dropped
// and conversions are numbered from 1: "%s has %5d of 10%%" becomes "%1$@ has %2$@ of 10%%".
extern "C" char* msgPlistFormat(const char* format) {
  if (format == nullptr) return nullptr;
  size_t len = strlen(format);
  size_t percents = 0;
  for (const char* p = format; *p; p++) percents += (*p == '%');
  // A conversion becomes at most "%" + ten digits + "$@"; that bound keeps any
  // number of conversions inside the buffer.
  size_t cap = len + 13 * percents + 1;
  char* out = static_cast<char*>(malloc(cap));
  if (out == nullptr) return nullptr;
  size_t o = 0;
  unsigned counter = 0;
  for (size_t i = 0; i < len;) {
    if (format[i] != '%') {
      out[o++] = format[i++];
      continue;
    }
    if (i + 1 < len && format[i + 1] == '%') {
      out[o++] = '%';
      out[o++] = '%';
      i += 2;
      continue;
    }
    size_t j = i + 1;
    while (j < len && !IsConversionLetter(format[j])) j++;
    if (j >= len) {  // no conversion letter: copy the rest as it is
      while (i < len) out[o++] = format[i++];
      break;
    }
    counter++;
    o += static_cast<size_t>(snprintf(out + o, cap - o, "%%%u$@", counter));
    i = j + 1;
  }
  out[o] = '\0';
  return out;
}

// The difference of two message numbers as an int; a difference beyond the range of int
// keeps its sign, so that the ordering stays right for any u32 numbers.
static int SignedDifference(uint32_t a, uint32_t b) {
  // Widened to 64 bits so the subtraction cannot wrap: 4000000000 against 1 gives 3999999999,
  // which is returned as 1.
  int64_t d = static_cast<int64_t>(a) - static_cast<int64_t>(b);
  if (d > INT32_MAX) return 1;
  if (d < INT32_MIN) return -1;
  return static_cast<int>(d);
}

extern "C" int msgCompareEntries(const void* a, const void* b) {
  const msg_entry* ea = *static_cast<const msg_entry* const*>(a);
  const msg_entry* eb = *static_cast<const msg_entry* const*>(b);
  return SignedDifference(ea->number, eb->number);
}

// bsearch passes the key first and an array slot second, so the first argument points to a bare
// number and the second to an entry pointer.
extern "C" int msgCompareNumber(const void* number, const void* entry) {
  uint32_t n = *static_cast<const uint32_t*>(number);
  const msg_entry* e = *static_cast<const msg_entry* const*>(entry);
  return SignedDifference(n, e->number);
}

// The table ends at the first entry with a null format. Only pointers to its entries are stored,
// so it must outlive the context.
extern "C" int msgAddMessages(msg_ctx* ctx, const msg_entry* table) {
  if (ctx == nullptr || table == nullptr) return 0;
  uint32_t add = 0;
  while (table[add].format != nullptr) add++;
  if (add == 0) return 0;
  size_t total = static_cast<size_t>(ctx->entry_count) + add;
  auto* grown = static_cast<const msg_entry**>(
      realloc(static_cast<void*>(ctx->entries), total * sizeof(msg_entry*)));
  // When realloc fails the old array is still valid, and the context keeps it with its count
  // unchanged.
  if (grown == nullptr) return -1;
  for (uint32_t i = 0; i < add; i++) grown[ctx->entry_count + i] = &table[i];
  ctx->entries = grown;
  ctx->entry_count = static_cast<uint32_t>(total);
  qsort(static_cast<void*>(ctx->entries), total, sizeof(msg_entry*), msgCompareEntries);
  return 0;
}

// If several entries share a number, which of them is returned is unspecified.
extern "C" const msg_entry* msgFind(const msg_ctx* ctx, uint32_t number) {
  if (ctx == nullptr || ctx->entries == nullptr) return nullptr;
  void* hit = bsearch(&number, static_cast<const void*>(ctx->entries), ctx->entry_count,
                      sizeof(msg_entry*), msgCompareNumber);
  return hit ? *static_cast<const msg_entry* const*>(hit) : nullptr;
}

// Frees the pointer array but not the message tables it refers to; the context itself must come
// from malloc.
extern "C" void msgDestroy(msg_ctx* ctx) {
  if (ctx == nullptr) return;
  free(static_cast<void*>(ctx->entries));
  free(ctx->label);
  free(ctx);
}

extern "C" int msgSetOutputStyle(msg_ctx* ctx, int style) {
  if (ctx == nullptr) return -1;
  ctx->output_style = style;
  return 0;
}

extern "C" int msgSetAnswerMode(msg_ctx* ctx, int mode) {
  if (ctx == nullptr) return -1;
  ctx->answer_mode = mode;
  return 0;
}
