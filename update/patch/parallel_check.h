// ParallelPatch: the assets directory checked against the target before anything changes.
//
// pp_check_assets (target directory, assets directory, full replacement, out) -> true when
// the check could run (out then lists what the rows would meet), false after a log line when
// a directory cannot be resolved. Nothing is written. It reads:
//   - "removed.txt": every line must name a path below the target (no ".." component, no
//     symbolic link among the existing components below the target), as the removal row
//     takes it; the named paths count as gone for the checks below.
//   - "patches" (not for a full replacement): each patch's magic and header, and its input
//     (the target's file of the same relative path, a regular file reached through no link):
//     "BXDIFF50" must have a variant for the input's SHA-1 and streams inside the patch,
//     "BXDIFF41" and "QJDIFF10" the input's SHA-1 in their headers, "BSDIFF40" and
//     "BXDIFF40" lengths that fit. A patch that would be rejected goes to `rejected` (its
//     relative path, as the patch row lists it), the reason to the log.
//   - the payload ("payload", or the pieces of "payload_chunks.txt", whose lines must have
//     the form "%d: %zu"): the whole archive is read, every entry's header checked: a known
//     entry type; a path that is not absolute and has no ".." component (hard-link targets
//     too); a size field that agrees with the data the entry carries; an archive that ends
//     inside an entry or holds a malformed header is broken. Not for a full replacement: an
//     entry (other than a metadata entry 'M', which extraction skips) whose kind differs
//     from what the target holds at its path (a directory where a non-directory goes or the
//     reverse) must have that path (or an ancestor) on the removal list, and no existing
//     component above an entry may be a link or a non-directory.
//   - "links.txt": '=' and '+' lines only, a '+' after an '=', every path below the target
//     as the link row takes it, and each '=' source present once the archive is extracted
//     (on the target and not removed, or a file of the archive).
// Attributes: each archive entry's "XAT" blob is parsed as the extractor parses it (records
// of a 32-bit little-endian size, a NUL-terminated name and the value); a later entry of the
// same path replaces what an earlier one said; a blob above kMaxCheckedAttributes bytes is
// not kept (logged), nor are entries of other kinds, which extraction gives no attributes.
// Space (not for a full replacement's volume checks, which a new volume makes moot): the
// target's free bytes (statvfs: available blocks x fragment size) and allocation unit, what
// the removal frees (the blocks of regular files below the listed paths whose every link
// goes), and per phase what it needs: the patches' output sizes (from their headers) and the
// payload's file entries (their size fields), each rounded up to the allocation unit, against
// the blocks of the file each replaces (a regular file with one link not on the removal
// list). A phase's `net` is its growth once done; `need` is the room it needs while it runs:
// the sum of its growing files plus the two largest files (each with 64 KiB of slack) written
// beside the old ones at once. The caller compares them with what the volume will have.
// Problems other than rejected patches go to `problems` as "asset: text" lines (the asset's
// name first: "payload", "payload.000", "links.txt", "removed.txt", "payload_chunks.txt"),
// in the order found; a long list is cut at kMaxCheckProblems with a last line saying so.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <array>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace orv_patch {

constexpr size_t kMaxCheckProblems = 100;
constexpr uint64_t kMaxCheckedAttributes = 16u << 20;

// The extended attributes a payload lays down: for each path below the target (plain form)
// whose last entry is a regular file or a directory carrying attributes, (name in archive
// form, SHA-1 of the value) in the archive's order.
using AttributeDigest = std::array<uint8_t, 20>;
using EntryAttributes = std::map<std::string, std::vector<std::pair<std::string, AttributeDigest>>>;

struct SpaceNeed {
  int64_t net = 0;
  uint64_t need = 0;
};

// The tally of one phase: add (the new file's bytes, rounded up; the bytes its rename frees).
struct SpaceTally {
  int64_t net = 0;
  uint64_t growing = 0;
  uint64_t first = 0, second = 0;  // the two largest files written beside, with their slack
  void add(uint64_t new_bytes, uint64_t old_freed);
  SpaceNeed result() const;
};

struct AssetsCheck {
  std::vector<std::string> rejected;
  std::vector<std::string> problems;
  bool space_known = false;  // the target's free space could be read
  uint64_t available = 0;
  uint64_t block_size = 0;
  uint64_t removal_frees = 0;
  SpaceNeed patches, archive;
  // The payload's attributes (every archive read, a full replacement's too), without the
  // names that the link list makes links of another file.
  EntryAttributes attributes;
};

bool pp_check_assets(const char* targetDir, const char* assetsDir, bool full, AssetsCheck* out);

}  // namespace orv_patch
