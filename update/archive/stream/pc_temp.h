// Temporary names of the writers that put a file in place by renaming it over its name (the
// archive extractor, the Qit copier, the patch engines and the patch driver).
//
// A file being written is named ".NAME.<12 lowercase hex digits>" beside NAME, synced and then
// renamed over NAME, so at every instant NAME holds its old bytes or its whole new ones. Only a
// cut in the middle of writing leaves such a name behind; a writer that starts on NAME again
// removes what an earlier run left first.
//
// pc_temp_name (name): a fresh random temporary name for `name` (the last component only).
// pc_is_temp_of (candidate, name): whether `candidate` is a temporary name of `name`.
// pc_remove_stale_temps (dirfd, name): unlinks the regular files in the directory open as
//   dirfd that are temporary names of `name`; the names it removed, in no order. Links,
//   directories and unreadable directories are left alone.
#pragma once

#include <string>
#include <vector>

// How many fresh names a writer tries before it gives up (each try is an O_EXCL create).
constexpr int kPcTempAttempts = 64;

std::string pc_temp_name(const char* name);
bool pc_is_temp_of(const std::string& candidate, const char* name);
std::vector<std::string> pc_remove_stale_temps(int dirfd, const char* name);
