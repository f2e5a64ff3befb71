// The metadata harvest: the run behind velkharvest, the block bitmaps and the sparse bundle
// writer.
//
// The bundle is a directory "<out>/<prog>-<pid>.sparsebundle" holding Info.plist and
// Info.bckup (the same property list), bands/ (one file per 8 MiB band that received data,
// named by the band number in lower-case hexadecimal, the image's bytes at their offsets
// within the band) and an empty token file. In stream mode nothing is made: standard output
// carries a create line, then for every band write a write_band line, a data line and the
// raw bytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

inline constexpr uint64_t kBandSize = 8388608;
inline constexpr uint32_t kTransferMax = 1048576;

// One bit per block (set: the block is written), held as 64-bit words.
class block_bitmap {
 public:
  // count blocks, the words rounded up to whole bitmap blocks of block_size * 8 bits.
  bool init(uint64_t count, uint32_t block_size, bool set);
  uint64_t count() const { return count_; }
  bool test(uint64_t b) const { return b < count_ && (w_[b / 64] >> (b % 64) & 1); }
  // Ranges are clipped to the block count (blocks beyond it are never written).
  void set_range(uint64_t first, uint64_t n);
  void clear_range(uint64_t first, uint64_t n);
  // The next run of set bits at or after *from: true with [*first, *first + *n).
  bool next_run(uint64_t from, uint64_t* first, uint64_t* n) const;

 private:
  std::vector<uint64_t> w_;
  uint64_t count_ = 0;
};

struct sparse_bundle {
  std::string path;  // the bundle path ("<DIR>/..." in stream mode)
  bool stream = false;
  FILE* out = nullptr;  // stream mode: where the frames go
  bool made = false;    // the directory exists (removed again on failure)
  // The band file written last, held open while writes stay in that band; and the bands
  // left since, their write-back started, to be synchronised at the end.
  int band_fd = -1;
  uint64_t band = 0;
  std::vector<uint64_t> left;
};

// Makes the bundle (or prints the create line) for an image of size bytes. Returns 0 or an
// ORV_E* error; a partly made bundle is removed.
int create_sparse_bundle(sparse_bundle* b, const std::string& out_dir, const std::string& prog,
                         int pid, uint64_t size);
// Writes len bytes (at most kTransferMax) of the image at offset: split at a band boundary.
int write_to_sparse_bundle(sparse_bundle* b, uint64_t offset, const void* buf, size_t len);
// Closes the band file held open by the last write and synchronises every band file written;
// 0 or an ORV_E* error. Every write is on disk once this returns 0.
int sync_sparse_bundle(sparse_bundle* b);
// Removes the bundle directory and everything in it.
void remove_sparse_bundle(sparse_bundle* b);

// Which blocks a harvest writes: every block but file data (of the live trees and of every
// snapshot) and free space; and for each encrypted volume the blocks its object map maps,
// to be read under that volume's conversion context. The container is mounted (read-only
// will do); every range taken from it is clipped to block_count. 0 or the failing step's
// error (each step logs its own message).
struct harvest_volume {
  uint32_t slot = 0;
  uint8_t uuid[16] = {};
  block_bitmap bits;
};
struct harvest_plan {
  block_bitmap blocks;
  std::vector<harvest_volume> encrypted;  // in slot order
};
struct nx_t;
int clear_data_extents(nx_t* nx, block_bitmap* blocks);
int clear_free_extents(nx_t* nx, block_bitmap* blocks);
int annotate_crypto_meta_extents(nx_t* nx, uint32_t block_size, uint64_t block_count,
                                 std::vector<harvest_volume>* out);

struct harvest_options {
  const char* prog = "velkharvest";
  std::string disk;         // device path of the container (through the device directory)
  std::string mount_point;  // existing directory for the read-only mount
  std::string out_dir;      // output directory ("<DIR>" in stream mode)
  bool stream = false;
  // Mounts the container's crypto view read-only at mount_point; 0 or an error.
  int (*mount)(const char* disk, const char* mount_point) = nullptr;
};

// The whole run after option parsing: the exit status (0 success, 5 no harvest context, 6 no
// container, else the failing step's error). The mount point is unmounted and removed at
// the end, and a failed run removes its bundle.
int harvest_run(const harvest_options& opts);
