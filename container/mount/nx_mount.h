// Formatting, mounting and unmounting a container.
//
// nx_format turns a writable device (named as dev_init knows it) into an empty container:
// block size, metadata geometry, container object, space manager, reaper, object map, the
// first transaction and its checkpoint, then block 0 (left to nx_conversion_complete when a
// conversion parameter is given). It prints its failures to standard output as
// "<message>: <error> - <text>".
//
// nx_mount opens the device, reads block 0, selects a checkpoint (the newest valid one, or the
// index the options name), loads its ephemeral objects, fixes up the space manager, object
// map and reaper, and starts the transaction manager; unless "skipsanity" is given it runs the
// container check (nx_check) and fails with its result. nx_unmount writes a final checkpoint
// and block 0 (unless read-only) and frees everything, closing the device.
//
// Results are ORV_E* numbers: 2 no valid checkpoint, 22 arguments or disagreement, 30 a
// read-only device for nx_format, 75 unsupported incompatible features, 92 inconsistencies.
#pragma once

#include <cstdint>

#include "container/core/dev.h"
#include "container/core/nx.h"
#include "container/mount/nx_options.h"

int nx_format(const char* device, const nx_format_options* opts, void* conversion, nx_t** out);
int nx_conversion_complete(nx_t* nx);

// A program that shows the progress of a format registers a hook: nx_format then calls it
// with (ctx, steps done, NX_FORMAT_STEPS) after each of its steps (device opened, space
// manager, transaction manager, checkpoint area, reaper and object map, first checkpoint,
// block 0), from the formatting thread. Without a hook (nullptr) nothing is called.
inline constexpr uint32_t NX_FORMAT_STEPS = 7;
using nx_format_progress_fn = void (*)(void* ctx, uint32_t done, uint32_t total);
void nx_format_set_progress(nx_format_progress_fn fn, void* ctx);

int nx_dev_init(const char* device, bool readonly, bool initialised, dev_handle_t** dev,
                void** sb_buf, uint32_t* sb_size);
int nx_checkpoint_find_highest_xid(dev_handle_t* dev, const nx_superblock* sb, uint32_t* index,
                                   uint64_t* xid);
int nx_checkpoint_find_valid_checkpoint(nx_t* nx, const nx_superblock* block0, uint32_t start,
                                        void* cp_buf, uint32_t* out_index);
int nx_checkpoint_validate_maps(dev_handle_t* dev, const nx_superblock* cp);
int nx_checkpoint_load_data(nx_t* nx, const nx_superblock* cp, uint64_t* oldest_fq_xid,
                            uint64_t* cp_xid);
int nx_checkpoint_fixup(nx_t* nx);

// Device handle passed in (options flag 0x2): device is then a dev_handle_t*.
int nx_mount(const char* device, const nx_mount_options* opts, nx_t** out);
int nx_mount_dev(dev_handle_t* dev, const nx_mount_options* opts, nx_t** out);
void nx_unmount(nx_t* nx);

// Registers every object kind of the modules below the volume layer. Idempotent; nx_format
// and nx_mount call it. 45 (logged) when no volume table is registered: the program registers
// the volume layer itself at start (container/volume/velk_register.h), or a test registers a
// stand-in of its own.
int nx_register_all_types();
