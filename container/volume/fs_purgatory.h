// Purgatory clean-up: objects whose last link went wait in the private directory under
// "0x%llx-dead" until their data is released; cleanup_purgatory_dir walks it (after every
// read-write mount) and releases each object with recursively_remove_extents_of_dir. An entry
// whose release fails stays for the next pass and is not counted as released; an entry whose
// inode is gone is removed and counted as dangling. Clones still being made by this mount
// ("clone-" names with ids of this mount) are left alone.
#pragma once

#include <cstdint>
#include <vector>

#include "container/volume/fs_records.h"

struct velk_t;

// Purgatory entries taken in one pass.
inline constexpr size_t PURGATORY_PASS_MAX = 1u << 20;

struct purgatory_ctx {
  velk_t* velk;
  uint64_t released;
  uint64_t dangling;
  uint64_t failed;
};

void cleanup_purgatory_dir(velk_t* velk);
// The same pass with its counts (for tools and tests).
int cleanup_purgatory_dir_counts(velk_t* velk, purgatory_ctx* out);
int purgatory_entry_cb(jobj* j, void* ctx);  // ctx: purgatory_ctx*

// Releases at once the purgatory entry of one object (its data, attributes and records), as
// the pass above would: for a mounted volume whose caller knows nothing uses the object any
// more (the last link went and no open file holds it). Deleted space thus comes back while
// the volume stays mounted; it returns to the free count once the delete transactions are
// durable (a checkpoint: velk_sync), and the space manager completes the frees when the next
// transactions open. 0 also when the object has no purgatory entry (not removed, already
// released, read-only volume); 16 when the release stopped and 5 when it failed (the entry
// stays for the next pass, at the latest the next mount's); a look-up error as it comes.
int fs_release_purgatory_entry(velk_t* velk, uint64_t ino);

struct extent_remover_ctx {
  velk_t* velk;
  jobj_inode* parent;
  std::vector<uint64_t>* worklist;  // sub-directories
};
int extent_remover_callback(jobj* j, void* ctx);  // ctx: extent_remover_ctx*
