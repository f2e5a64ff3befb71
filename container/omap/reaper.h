// The reaper: deferred deletion of large objects (trees, object maps, volumes) in bounded
// steps, each in its own transaction.
//
// One ephemeral reaper object per container (nx_reaper_oid) owns a chain of ephemeral reap
// lists of 40-byte entries. Queuing returns a reap id; nx_reaper_wait runs reaper passes
// until that id has completed. A pass calls the kind's reap operation of the current record
// again and again (36 = call again with the same state buffer) until it finishes or fails;
// a failed reap is logged and not retried. The reaper only runs on demand.
//
// Results: 0, 2 (a pass called no reap operation: an id that never completes), 16 (a pass is
// running or the reaper is stopped), 22 (a type without reap operation), 92 (inconsistent
// reaper or list, through nx_corruption_detected), transaction errors as they come.
#pragma once

#include <cstdint>

#include "container/core/nx.h"
#include "container/core/obj_cache.h"

struct tx_record_t;

#define REAPER_VALID 0x1u
#define REAPER_STATE_KEPT 0x2u

#define REAP_ENTRY_VALID 0x01u
#define REAP_ENTRY_REAP_ID 0x02u
#define REAP_ENTRY_CALL 0x04u
#define REAP_ENTRY_FINAL 0x08u
#define REAP_ENTRY_CLEANUP 0x10u

#define REAP_ADD_FINAL 0x1u
#define REAP_ADD_CLEANUP 0x2u

#define REAP_LIST_NONE 0xffffffffu
// A pass handles at most this many records' steps before it returns (so that a damaged
// chain cannot keep it running); nx_reaper_wait runs at most this many passes.
#define REAPER_PASS_STEP_LIMIT 1000000u
#define REAPER_WAIT_PASS_LIMIT 1000000u

struct nx_reaper_phys {
  obj_phys nr_o;
  uint64_t nr_next_reap_id;
  uint64_t nr_completed_id;
  uint64_t nr_head;
  uint64_t nr_tail;
  uint32_t nr_flags;
  uint32_t nr_rlcount;
  uint32_t nr_type;
  uint32_t nr_size;
  uint64_t nr_fs_oid;
  uint64_t nr_oid;
  uint64_t nr_xid;
  uint32_t nr_nrle_flags;
  uint32_t nr_state_buffer_size;
  // state buffer follows at 112
};
static_assert(sizeof(nx_reaper_phys) == 112, "reaper header is 112 bytes");

struct nx_reap_list_entry {
  uint32_t nrle_next;
  uint32_t nrle_flags;
  uint32_t nrle_type;
  uint32_t nrle_size;
  uint64_t nrle_fs_oid;
  uint64_t nrle_oid;
  uint64_t nrle_xid;
};
static_assert(sizeof(nx_reap_list_entry) == 40, "reap list entries are 40 bytes");

struct nx_reap_list_phys {
  obj_phys nrl_o;
  uint64_t nrl_next;
  uint32_t nrl_flags;
  uint32_t nrl_max;
  uint32_t nrl_count;
  uint32_t nrl_first;
  uint32_t nrl_last;
  uint32_t nrl_free;
  // entries follow at 64
};
static_assert(sizeof(nx_reap_list_phys) == 64, "reap list header is 64 bytes");

inline nx_reap_list_entry* reap_list_entries(nx_reap_list_phys* l) {
  return reinterpret_cast<nx_reap_list_entry*>(reinterpret_cast<uint8_t*>(l) + 64);
}

// In-memory state of the reaper (after the obj_t head).
struct nx_reaper_state {
  nx_reaper_phys* nr;
  uint8_t* state_buf;
  bool running;
  bool stop;
};
inline nx_reaper_state* reaper_of(obj_t* o) {
  return reinterpret_cast<nx_reaper_state*>(reinterpret_cast<char*>(o) + sizeof(obj_t));
}

void nx_reaper_register_types();
int nx_reaper_obj_init(void* buf, uint32_t size, void* params);
int nx_reaper_obj_open(obj_t* o, void* params);
int nx_reap_list_obj_init(void* buf, uint32_t size, void* params);
int nx_reap_list_obj_open(obj_t* o, void* params);

// Creates the reaper in transaction xid (format).
int nx_reaper_create(nx_t* nx, uint64_t xid, uint64_t* oid);
int nx_reaper_get(nx_t* nx, obj_t** out);
int nx_reaper_add(nx_t* nx, uint32_t type, uint32_t size, uint64_t fs_oid, uint64_t oid,
                  uint64_t xid, uint32_t add_flags, uint64_t* reap_id);
int nx_reaper_add_sub_object(nx_t* nx, uint32_t type, uint32_t size, uint64_t fs_oid, uint64_t oid,
                             uint64_t xid, uint32_t add_flags);
int nx_reaper_wait(nx_t* nx, uint64_t reap_id);
void nx_reaper_stop(nx_t* nx);
int nx_reaper_obj_get(nx_t* nx, uint32_t type, uint32_t size, uint64_t fs_oid, uint64_t oid,
                      obj_t** out);
int nx_reaper_checkpoint_traverse(nx_t* nx, tx_record_t* ctx, obj_t* reaper, int op);
int nx_reaper_checkpoint_fixup(nx_t* nx, obj_t* reaper);
