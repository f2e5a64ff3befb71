// When a mounted volume's changes reach the disk: on request (fsync, fsyncdir, a sync of the
// whole file system, the end of the mount) and at most one commit interval after a change.
//
// A commit ends the container's open transaction and writes its checkpoint, then a full
// barrier (a flush to stable media), and returns only then: 0, or the error of the flush,
// the checkpoint or the barrier. When a commit failed, the next one writes a new checkpoint
// even if no change came since (the failed checkpoint has no superblock copy a mount would
// find), so that a commit that returns 0 always leaves every change before it durable.
//
// The interval is device time (platform/clock): a change is noticed as the container's open
// transaction after a request, and the commit falls due interval after the first change that
// no commit has taken yet. A mount without changes commits nothing. A failed commit is also
// kept as a deferred error (an error sequence, like the page cache's): a file written before
// it sees the error once at its next flush or fsync.
//
// One committer per mounted container (v is any of its mounted volumes), used by one thread.
#pragma once

#include <cstdint>

struct velk_t;

// The default commit interval in seconds (as an ext4 journal's commit).
inline constexpr uint32_t VELKFS_COMMIT_DEFAULT_S = 5;

struct velkfs_committer {
  velk_t* v = nullptr;
  int64_t interval_ns = int64_t{VELKFS_COMMIT_DEFAULT_S} * 1000000000;
  int64_t due_ns = -1;            // device time the pending changes must be committed by
  bool force_checkpoint = false;  // the last commit failed
  uint64_t fail_seq = 0;          // count of failed commits
  int fail_err = 0;               // the error of the last failed commit
  uint64_t commits = 0;           // commits that wrote a checkpoint (for the benchmark)
};

// Whether the volume's container has a transaction open (changes not yet checkpointed).
bool velkfs_has_open_changes(velk_t* v);

// Notes the changes a request has made (sets the due time at the first one).
void velkfs_note_changes(velkfs_committer* c);

// Commits now (see above): the container's transaction, whichever of its mounted volumes
// made the changes. A read-only container has nothing to commit: 0.
int velkfs_commit(velkfs_committer* c);

// Commits if the due time has passed; 0 when nothing was due.
int velkfs_commit_if_due(velkfs_committer* c);

// The poll time-out in host milliseconds until the due time (-1: nothing pending).
int velkfs_commit_timeout_ms(const velkfs_committer* c);

// What an open file has seen of the deferred error: the count of failed commits when it was
// opened or last told, and whether it was written since it was opened. Opened as
// {c->fail_seq, false}; a write sets wrote.
struct velkfs_file_errors {
  uint64_t seen_fail = 0;
  bool wrote = false;
};

// The error a close (flush) of the file reports: the last failed commit's error when a commit
// failed since the file was opened or last told and the file was written, else 0. The file is
// told either way, so that an error is reported once.
int velkfs_flush_error(const velkfs_committer* c, velkfs_file_errors* f);

// After an fsync of the file: its own reply carried the commit's result, so the failures up to
// now count as told.
void velkfs_file_synced(const velkfs_committer* c, velkfs_file_errors* f);
