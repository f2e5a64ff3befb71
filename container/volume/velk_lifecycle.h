// Volume lifecycle: creating a volume in a container slot (velk_newfs), mounting it
// (velk_mount), switching read-only (velk_update_readonly), unmounting (velk_unmount) and
// handing it to the reaper (velk_deletefs); the block-count sanity check, freeze and thaw,
// the slot of a UUID, and the option-string conveniences that format or mount a container
// and its first volume.
//
// Results: 1 demo-mode refusal, 2 volume being deleted or no volume, 5 slot and superblock
// disagree, 16 busy (mounted, mounting, deleting, slot in use), 22 bad argument, 30
// read-only, 34 no free slot, 45 deleting an encrypted volume, 75 unknown incompatible
// feature, 92 empty or invalid volume name; others from the layers below. "encrypted" and
// "effaceable" volumes keep the specified format, but no data is enciphered here (logged).
#pragma once

#include <cstdint>

#include "container/core/dev.h"
#include "container/core/nx.h"
#include "container/mount/nx_options.h"

struct velk_t;

int velk_newfs(nx_t* nx, const velk_format_options* opts, velk_t** out);
int velk_mount(nx_t* nx, uint64_t oid, const velk_mount_options* opts, velk_t** out);
int velk_update_readonly(velk_t* velk, const velk_mount_options* opts);
void velk_unmount(velk_t* velk);
int velk_deletefs(nx_t* nx, uint32_t slot, uint64_t* out_reap_id);
int sanity_check_alloced_blocks(velk_t* velk);
int fs_tx_freeze(velk_t* velk);
int fs_tx_thaw(velk_t* velk);
int velk_fs_index_by_uuid(nx_t* nx, const uint8_t uuid[16]);
dev_handle_t* velk_container_device(velk_t* velk);

int nx_velk_newfs_with_options(const char* device, uint32_t block_size, const char* volname,
                               const char* options, void* conversion, velk_t** out);
int nx_velk_mount_with_options(const char* device, const char* options, velk_t** out);
// Refuses, before anything is written, a writable mount of a volume whose key cannot be had:
// a read-only look at the container at `device` and the volume in `slot` (-1: the first
// one). 22 (with the unwrap error logged) when the key store holds the volume's key but
// cannot unwrap it; 0 otherwise (no store, a plain volume, no key recorded, or a container
// that does not mount, which the real mount reports). A writable container mount rewrites
// block 0 at once, so the check must come first. nx_velk_mount_with_options runs it.
int velk_check_key_before_mount(const char* device, int32_t slot);
// The same with default options over a device already opened (which the container takes).
int nx_velk_mount_dev(dev_handle_t* dev, velk_t** out);
void nx_velk_unmount(velk_t* velk);
