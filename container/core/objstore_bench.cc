// Flush throughput of the object cache and transaction manager: N physical objects are
// changed (copy-on-write) in one transaction, then the group is flushed with a wait for
// durability. Reported: objects per second, bytes per device write, barriers per checkpoint.
// Devices: the memory device and an image file in the temporary directory (raw device layer).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "container/core/acct_mem.h"
#include "container/core/obj_write.h"
#include "container/core/testing/test_container.h"
#include "container/core/tx_mgr.h"
#include "container/rawdev/fd_dev.h"
#include "container/testdev/memdev.h"

namespace {

// A pass-through device that counts the calls and bytes of what the code under test issues.
struct counting_dev {
  // The head must stay the first member: cd() casts the handle pointer straight back to the
  // enclosing struct, and counting() hands out nothing but this address.
  dev_handle_t head;
  dev_handle_t* inner;
  uint64_t writes, write_bytes, barriers;
};

counting_dev* cd(dev_handle_t* d) { return reinterpret_cast<counting_dev*>(d); }
uint32_t c_bs(dev_handle_t* d) { return dev_block_size(cd(d)->inner); }
uint64_t c_bc(dev_handle_t* d) { return dev_block_count(cd(d)->inner); }
int c_feat(dev_handle_t* d, uint32_t* f, uint32_t* w, uint32_t* e) {
  return dev_get_features(cd(d)->inner, f, w, e);
}
int c_read(dev_handle_t* d, uint64_t a, uint32_t n, void* b, crypto_hash_entry* c) {
  return dev_read(cd(d)->inner, a, n, b, c);
}
// The length n is in blocks of the inner device, so 8 blocks of 4096 bytes add 32768 to
// write_bytes. Both counters go up before the call, so a write that fails is counted as well.
int c_write(dev_handle_t* d, uint64_t a, uint32_t n, const void* b, crypto_hash_entry* c) {
  cd(d)->writes++;
  cd(d)->write_bytes += (uint64_t)n * dev_block_size(cd(d)->inner);
  return dev_write(cd(d)->inner, a, n, b, c);
}
int c_barrier(dev_handle_t* d, uint32_t full) {
  cd(d)->barriers++;
  return dev_barrier(cd(d)->inner, full);
}
int c_trim(dev_handle_t* d, uint64_t a, uint64_t l) { return dev_trim(cd(d)->inner, a, l); }
int c_trim_flush(dev_handle_t* d) { return dev_trim_flush(cd(d)->inner); }
// The inner device is closed first because its pointer lives in the struct that is then deleted.
// The wrapper's handle is gone afterwards, even when the close returns an error.
int c_close(dev_handle_t* d) {
  int err = dev_close(cd(d)->inner);
  delete cd(d);
  return err;
}
uint32_t c_pbs(dev_handle_t* d) { return dev_phys_block_size(cd(d)->inner); }
int c_sbs(dev_handle_t* d, uint32_t s) { return dev_set_block_size(cd(d)->inner, s); }
uint32_t c_w(dev_handle_t* d) { return dev_is_writable(cd(d)->inner); }
uint32_t c_e(dev_handle_t* d) { return dev_is_external(cd(d)->inner); }
uint32_t c_r(dev_handle_t*) { return 0; }
// The entries are matched to the fields of dev_ops by position, so a change in that struct's order
// has to be repeated here.
const dev_ops kCounting = {c_bs,      c_bc,   c_feat,  c_read,       c_write,
                           c_barrier, c_trim, nullptr, c_trim_flush, c_close,
                           c_pbs,     c_sbs,  c_w,     c_e,          c_r};

// The wrapper is value-initialised, so the counters start at zero. It has no descriptor of its
// own, hence -1 in both fields, and c_close deletes it.
dev_handle_t* counting(dev_handle_t* inner) {
  auto* c = new counting_dev{};
  c->head.dh_fd = c->head.dh_fd2 = -1;
  c->head.dh_ops = &kCounting;
  c->inner = inner;
  return &c->head;
}

// The values travel as the second benchmark argument and are cast back in BM_Flush.
enum Device { kMemory = 0, kImageFile = 1 };

void BM_Flush(benchmark::State& state) {
  const uint64_t n = (uint64_t)state.range(0);
  const Device kind = (Device)state.range(1);
  // Copy-on-write needs a new block for an object while its old one may still belong to a
  // checkpoint, hence two blocks per object plus a fixed share. For n = 1000 this gives 6096
  // blocks, for n = 100000 it gives 204096.
  const uint64_t blocks = 2 * n + 4096;
  std::shared_ptr<velk_testdev::MemDisk> disk;
  std::string path;
  dev_handle_t* inner = nullptr;
  if (kind == kMemory) {
    disk = velk_testdev::MemDisk::Create(blocks);
    inner = disk->Open(O_RDWR);
  } else {
    const char* tmp = getenv("TMPDIR");
    path = std::string(tmp ? tmp : "/tmp") + "/velk_objstore_bench.XXXXXX";
    // mkstemp writes the final name over the X characters, so path holds the real file name from
    // here on. ftruncate then gives the file its full size without writing data.
    int fd = mkstemp(path.data());
    if (fd < 0 || ftruncate(fd, (off_t)(blocks * 4096)) != 0) {
      state.SkipWithError("cannot create the image file");
      return;
    }
    close(fd);
    if (fd_dev_open(path.c_str(), O_RDWR, &inner) != 0) {
      unlink(path.c_str());
      state.SkipWithError("cannot open the image file");
      return;
    }
  }
  dev_handle_t* dev = counting(inner);
  test_geometry g;
  g.desc_blocks = 64;
  g.data_blocks = 256;
  g.test_tree = false;
  nx_t* nx = nullptr;
  if (test_container_format(dev, g, &nx) != 0) {
    state.SkipWithError("format failed");
    return;
  }
  obj_cache_t* oc = nx->nx_cache;
  oc->oc_limit = (uint32_t)(4 * n + 4096);  // keep every object cached and the policy quiet
  obj_type_desc d{};
  obj_type_desc_lookup(OBJ_TYPE_BTREE_NODE, nullptr, &d);
  std::vector<uint64_t> oids(n);
  uint64_t xid = 0;
  // The objects are created and flushed in a transaction of their own, outside the timed loop. The
  // first iteration therefore already finds objects of an older transaction, which have to move
  // when they change.
  tx_enter(nx, &xid);
  for (uint64_t i = 0; i < n; i++) {
    obj_t* o = nullptr;
    if (obj_create(oc, OBJ_PHYSICAL, 0, &d, nullptr, 0, nullptr, xid, &o) != 0) {
      state.SkipWithError("create failed");
      return;
    }
    // Passing the object's present address dirties it where it is; without an address a physical
    // object could be moved.
    obj_dirty(o, xid, o->o_paddr);
    oids[i] = o->o_oid;
    obj_release(o);
  }
  tx_leave(nx, xid, TX_LEAVE_FLUSH | TX_LEAVE_WAIT);

  uint64_t writes = 0, bytes = 0, barriers = 0, checkpoints = 0;
  for (auto _ : state) {
    state.PauseTiming();
    xid = 0;
    tx_enter(nx, &xid);
    for (uint64_t i = 0; i < n; i++) {
      obj_t* o = nullptr;
      if (obj_get(oc, OBJ_PHYSICAL | OBJ_GET_MODIFY | OBJ_GET_MOVE, oids[i], &d, nullptr, 0,
                  nullptr, 0, 0, xid, &o) == 0) {
        // The move gives a physical object a new oid, and the next iteration must look it up under
        // that one.
        oids[i] = o->o_oid;
        obj_release(o);
      }
    }
    counting_dev* c = cd(dev);
    // The counters are sampled after all objects were modified, so the differences below cover
    // just the flush and not any device traffic of the preparation.
    const uint64_t w0 = c->writes, b0 = c->write_bytes, r0 = c->barriers;
    state.ResumeTiming();
    // This call is the one timed step: it flushes the group and waits until it is durable.
    int err = tx_leave(nx, xid, TX_LEAVE_FLUSH | TX_LEAVE_WAIT);
    state.PauseTiming();
    if (err) {
      state.SkipWithError("flush failed");
      break;
    }
    writes += c->writes - w0;
    bytes += c->write_bytes - b0;
    barriers += c->barriers - r0;
    checkpoints++;
    state.ResumeTiming();
  }
  state.SetItemsProcessed((int64_t)(checkpoints * n));
  state.counters["objects/s"] =
      benchmark::Counter((double)(checkpoints * n), benchmark::Counter::kIsRate);
  // When the first flush fails the loop ends with no writes and no checkpoints added up, so both
  // ratios guard against dividing by zero.
  state.counters["bytes/write"] = writes ? (double)bytes / (double)writes : 0;
  state.counters["barriers/ckpt"] = checkpoints ? (double)barriers / (double)checkpoints : 0;
  test_container_close(nx);
  // The path is empty for the memory device, which leaves no file to remove.
  if (!path.empty()) unlink(path.c_str());
}

// Two devices times three object counts give six runs. The order {n, dev} must agree with range(0)
// and range(1) in BM_Flush and with the argument names.
void FlushArgs(benchmark::internal::Benchmark* b) {
  for (int dev : {kMemory, kImageFile})
    for (int n : {10, 1000, 100000}) b->Args({n, dev});
  b->ArgNames({"objects", "file"});
  b->Unit(benchmark::kMillisecond);
}

// Wall-clock time is used because a flush mostly waits for the device, which CPU time would not
// show.
BENCHMARK(BM_Flush)->Apply(FlushArgs)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
