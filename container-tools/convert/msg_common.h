// The numbered-message report core shared by the converter's and the checker's report
// modules.
//
// Both tools print numbered messages from tables of `msg_entry` rows through a `msg_ctx`.
// This file holds the parts that are the same code in both: the context record, formatting
// and hand-off of text to the context's writer (`msgWriteV`, `msgWrite`), the rewrite of a
// printf format into positional property-list placeholders (`msgPlistFormat`), the table
// registry (`msgAddMessages`, `msgFind`, `msgDestroy`) with its two orderings
// (`msgCompareEntries`, `msgCompareNumber`), and the style and answer setters. Each tool's
// own module adds its table, its printers and its question routine.
//
// Ownership: a context owns its array of entry pointers, never the tables they point into
// (tables are static). Strings returned by msgPlistFormat are the caller's to free().
#pragma once

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

// One row of a message table; a table ends at a row whose format is NULL.
typedef struct msg_entry {
  uint32_t number;
  const char* format;
  uint32_t type;
  uint32_t verbosity;
  uint32_t arg_count;
  const uint32_t* arg_types;
} msg_entry;

struct msg_ctx;
// Receives the finished text of one write.
typedef void (*msg_writer_t)(struct msg_ctx* ctx, const char* text);

typedef struct msg_ctx {
  FILE* out;             // where the default writer prints; NULL means standard output
  uint32_t verbosity;    // kept for the caller
  int32_t output_style;  // tool-specific numbering of plain, XML, ...
  int32_t answer_mode;   // 1 answer no, 2 answer yes, anything else ask
  uint32_t entry_count;
  const msg_entry** entries;  // sorted by number
  int32_t log_pass;           // while set, text goes to log_writer instead of writer
  msg_writer_t writer;
  msg_writer_t log_writer;
  char* label;       // converter only
  FILE* log;         // converter only
  int saved_stdout;  // converter only: duplicate of the original standard output, or -1
} msg_ctx;

// Formats and hands the text to the log writer while the log pass is on, else to the
// writer; nothing without a context or without that writer. Up to 1023 characters come
// from a fixed buffer; longer texts from an allocated buffer of their exact size. When
// memory runs out the writer gets "* * * cannot allocate memory * * *\n", and when the
// second formatting fails " * * * cannot allocate memory * * *\n".
void msgWriteV(msg_ctx* ctx, const char* format, va_list ap);
void msgWrite(msg_ctx* ctx, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Rewrites a printf format for property-list output: each conversion (from '%' up to its
// conversion letter, one of A C D E F G O S U X a c d e f g i n o p s u x) becomes "%N$@"
// with N counting from 1; "%%" is kept; other characters are copied. NULL for a NULL
// format or when memory runs out. The caller frees the result.
char* msgPlistFormat(const char* format);

// Orderings of entry pointers (qsort) and of a number against an entry pointer (bsearch).
int msgCompareEntries(const void* a, const void* b);
int msgCompareNumber(const void* number, const void* entry);

// Appends every row of `table` before its end row and re-sorts all entries by number.
// 0 also for a NULL context or table; -1 when memory runs out (the context is unchanged).
int msgAddMessages(msg_ctx* ctx, const msg_entry* table);
// Binary search by number; NULL when absent or without a context.
const msg_entry* msgFind(const msg_ctx* ctx, uint32_t number);
// Frees the entry array, the label and the context (which must come from malloc/calloc).
void msgDestroy(msg_ctx* ctx);

// Setters: 0, or -1 without a context.
int msgSetOutputStyle(msg_ctx* ctx, int style);
int msgSetAnswerMode(msg_ctx* ctx, int mode);

#ifdef __cplusplus
}
#endif
