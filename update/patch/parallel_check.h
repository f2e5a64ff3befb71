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
// Problems other than rejected patches go to `problems` as "asset: text" lines (the asset's
// name first: "payload", "payload.000", "links.txt", "removed.txt", "payload_chunks.txt"),
// in the order found; a long list is cut at kMaxCheckProblems with a last line saying so.
#pragma once

#include <stddef.h>

#include <string>
#include <vector>

namespace orv_patch {

constexpr size_t kMaxCheckProblems = 100;

struct AssetsCheck {
  std::vector<std::string> rejected;
  std::vector<std::string> problems;
};

bool pp_check_assets(const char* targetDir, const char* assetsDir, bool full, AssetsCheck* out);

}  // namespace orv_patch
