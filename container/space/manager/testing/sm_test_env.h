// A test world for the space manager: a memory device with power cuts, an object cache of
// CAB / CIB / bitmap blocks, ordered-map free-queue trees and a checkpoint writer.
//
// Stands in for the object cache, the B-tree layer and the transaction manager in the space
// manager's own tests and benchmarks. Writes go to the device at each checkpoint and become
// durable at its barrier; a power cut keeps a chosen subset of the writes issued since the
// last barrier, drops the rest and the unfinished checkpoint, and the space manager is then
// reloaded from the last durable checkpoint record.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include "container/space/manager/spaceman.h"
#include "container/tree/btree_mem_store.h"

namespace smtest {

using block = std::vector<uint8_t>;

// The device: what reads see (current) and what survives a cut (durable + kept writes).
struct mem_device {
  uint32_t bs;
  std::unordered_map<uint64_t, block> current, durable;
  std::vector<std::pair<uint64_t, block>> pending;
  uint64_t writes = 0, trims = 0, trim_bytes = 0;
  std::vector<std::pair<uint64_t, uint64_t>> trim_log;  // (first block, byte length)
  explicit mem_device(uint32_t b) : bs(b) {}
  int read(uint64_t paddr, void* buf) const;
  void write(uint64_t paddr, const void* buf);
  void barrier();
  // Keeps each pending write with probability keep (in issue order) and drops the rest.
  void cut(std::mt19937_64& rng, double keep);
};

using fq_map = std::map<std::pair<uint64_t, uint64_t>, uint64_t>;

// A durable checkpoint: the space-manager object, the free-queue contents, the superblock.
struct checkpoint_record {
  uint64_t xid = 0;
  block sm;
  fq_map fq[SFQ_COUNT];
  uint64_t fq_oid[SFQ_COUNT] = {};
  nx_superblock nx{};
};

class test_env;

class map_fq_tree : public sm_fq_tree {
 public:
  map_fq_tree(test_env* env, uint64_t oid) : env_(env), oid_(oid) {}
  uint64_t oid() const override { return oid_; }
  int lookup(int mode, spaceman_free_queue_key* key, uint64_t* count) override;
  int insert(const spaceman_free_queue_key& key, uint64_t count, uint64_t xid) override;
  int remove(const spaceman_free_queue_key& key, uint64_t xid) override;
  uint64_t node_count() const override;
  uint64_t root_free_bytes() const override;
  uint32_t node_size() const override;
  int checkpoint_traverse(void* ctx, int phase) override;
  fq_map entries;
  uint64_t forced_nodes = 0;  // tests: override the node count

 private:
  test_env* env_;
  uint64_t oid_;
};

class test_env : public spaceman_env {
 public:
  test_env(mem_device* dev, const nx_superblock& nx) : dev_(dev), nx_(nx) {}
  nx_superblock* sb() override { return &nx_; }
  bool readonly() const override { return readonly_; }
  bool untrusted() const override { return untrusted_; }
  bool xid_is_current(uint64_t xid) const override { return xid == cur_xid_; }
  int get(uint32_t type, uint64_t paddr, bool change, uint64_t xid, sm_ref* out) override;
  int create(uint32_t type, uint64_t paddr, uint64_t xid, sm_ref* out) override;
  int relocate(sm_ref* ref, uint64_t new_paddr, uint64_t xid) override;
  void dirty(sm_ref* ref, uint64_t xid) override;
  void release(sm_ref* ref) override;
  int evict(uint64_t paddr) override;
  int read_block(uint64_t paddr, void* buf) override { return dev_->read(paddr, buf); }
  int write_block(uint64_t paddr, const void* buf) override {
    dev_->write(paddr, buf);
    return 0;
  }
  uint32_t device_features() override { return features_; }
  int trim(uint64_t paddr, uint64_t len) override;
  int trim_flush() override { return 0; }
  void dirty_spaceman(uint64_t xid) override;
  int checkpoint_spaceman(void* ctx, int phase) override;
  int fq_tree_open(uint64_t oid, std::unique_ptr<sm_fq_tree>* out) override;
  int fq_tree_create(uint64_t xid, std::unique_ptr<sm_fq_tree>* out) override;

  struct entry {
    block buf;
    uint32_t type;
    bool dirty = false;
    int refs = 0;
  };
  std::unordered_map<uint64_t, std::unique_ptr<entry>> cache;
  mem_device* dev_;
  nx_superblock nx_;
  spaceman_t* sm = nullptr;
  uint64_t cur_xid_ = 0;
  bool readonly_ = false, untrusted_ = false;
  uint32_t features_ = 0x10;
  bool sm_checkpointing = false;
  uint64_t next_tree_oid = 1024;
  std::map<uint64_t, fq_map> saved_trees;  // trees restored at reload, by oid
  btree_mem_store* bt = nullptr;           // when set, free queues are B-trees in this node store
  checkpoint_record* building = nullptr;
  uint64_t outstanding_refs() const;
};

// A container with a space manager over a memory device.
class world {
 public:
  // Formats a container of `blocks` blocks and makes the first checkpoint durable. With
  // btree_queues the free queues are real B-trees in a memory node store (no power cuts:
  // that store cannot go back to a checkpoint).
  world(uint32_t bs, uint64_t blocks, bool btree_queues = false);
  ~world();
  uint64_t begin_tx();  // opens the next transaction (spaceman_tx_start)
  int checkpoint();     // writes the transaction's checkpoint and makes it durable
  // Writes the checkpoint but cuts power at its barrier, keeping a share of its writes.
  void checkpoint_and_cut(std::mt19937_64& rng, double keep);
  int reload();  // reopens from the last durable checkpoint
  // Opens a second, read-only space manager over the last durable checkpoint (the frozen
  // copy of a demo-mode mount); the caller keeps env and buffer alive and closes it.
  spaceman_t* open_frozen_copy(std::unique_ptr<test_env>* env_out, std::vector<uint64_t>* buf);
  spaceman_t* sm() { return env->sm; }
  uint64_t xid() const { return env->cur_xid_; }
  uint64_t meta_blocks() const { return meta_; }
  bool is_meta(uint64_t b) const { return b < meta_; }
  map_fq_tree* fq(uint32_t q);
  // Every block whose main-device bit is set, read through the space manager's structures.
  std::vector<bool> used_bitmap();
  // Internal-pool blocks whose IP bit is set and the IP blocks the structures reference.
  void ip_state(std::vector<bool>* bits, std::vector<bool>* referenced);

  std::unique_ptr<btree_mem_store> bt;
  std::unique_ptr<mem_device> dev;
  std::unique_ptr<test_env> env;
  std::vector<uint64_t> sm_words;  // the space-manager object
  checkpoint_record durable;
  uint64_t durable_xid = 0;

 private:
  void write_checkpoint(checkpoint_record* rec);
  uint64_t meta_ = 0;
};

}  // namespace smtest
