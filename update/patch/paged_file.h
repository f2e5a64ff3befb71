// PagedFile: rewrites a file in place when the file is both the input and the output of a
// patch. The file is handled in 4096-byte pages; a small memory cache holds the pages being
// read or written. Every input byte carries a reference count: the caller retains the
// input ranges it will read (PagedFileRetainIn), drops the initial reference of every byte
// (PagedFileReleaseAllIn), then reads input bytes once each (PagedFileReadAndReleaseIn,
// which releases them) and writes output bytes (PagedFileRetainAndWriteOut). An input page
// whose count reaches 0 frees its position. Output page p finally lives at file position p;
// an input page still needed there is first moved to the highest free file position.
// PagedFileDestroy stores every cached page, cuts the file to the output size and frees.
//
// The file (a device path) is extended at creation to F = ceil(max(S, O) / 4096) + 16
// pages, S being its size then and O the output size; the cache holds max(1, cache bytes /
// 4096) pages. Every range must lie inside the input (0..S) or the output (0..O); one
// that does not is refused. Operations return 0, or -1 after a message through the
// library log; they stop at the first failing page (earlier pages of the call keep their
// changed counts). Create returns null after a message and releases what it made.
//
// PagedFileCreatePlan (path, output size, cache bytes): the same bookkeeping over the file's
// size without opening it: every operation changes the counts and page places exactly as
// on a real PagedFile but reads and writes nothing (its data buffers hold no file bytes).
// Replaying a patch's operations on it tells, before the file is touched, whether they fit
// the file's pages ("no free pages in file" and the other refusals arrive there first).
//
// PagedFileHasNoIn: 1 when no input byte is still referenced. PagedFileHasAllOut: 1 when
// every output byte was written exactly once (each output page counts exactly the bytes
// of its part of 0..O, and the counts add up to O), else 0. PagedFileDump prints the state
// on standard error and checks the index invariants.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct PagedFile PagedFile;

PagedFile* PagedFileCreate(const char* path, uint64_t output_size, size_t cache_bytes,
                           int verbosity);
PagedFile* PagedFileCreatePlan(const char* path, uint64_t output_size, size_t cache_bytes);
int PagedFileRetainIn(PagedFile* pf, uint64_t offset, uint64_t size);
int PagedFileReleaseIn(PagedFile* pf, uint64_t offset, uint64_t size);
int PagedFileReleaseAllIn(PagedFile* pf);
int PagedFileReadAndReleaseIn(PagedFile* pf, uint64_t offset, uint64_t size, void* buffer);
int PagedFileRetainOut(PagedFile* pf, uint64_t offset, uint64_t size);
int PagedFileRetainAndWriteOut(PagedFile* pf, uint64_t offset, uint64_t size, const void* data);
int PagedFileHasNoIn(const PagedFile* pf);
int PagedFileHasAllOut(const PagedFile* pf);
void PagedFileDump(const PagedFile* pf, const char* label);
int PagedFileDestroy(PagedFile* pf);

#ifdef __cplusplus
}
#endif
