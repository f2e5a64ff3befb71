// The device interface: the one way the container library reaches storage.
//
// The library never touches a file descriptor. It reads and writes blocks through an
// opaque handle, dev_handle_t, whose implementation each program registers at start-up as
// its device opener (the raw device layer of the container tools, fd_dev_register; the
// converter's caching device; the test memory and fault devices, which registering a named
// test device installs). A handle begins with the common head below (the implementation's
// descriptors, a cache word and its operation table); the rest is the implementation's.
//
// dev_ops has 15 slots in a fixed order. The dev_* calls are one-line dispatchers that
// call the slot of the handle's table with the same arguments and return its result.
//
// What the library relies on:
//  - dev_read / dev_write move count whole logical blocks at a block address: 0 when all
//    count x block size bytes moved; 6 (ENXIO) when the address, or address + count, lies
//    beyond the block count (never wrapped); 5 (EIO) on a short transfer; otherwise the
//    system's error. With a crypto context, data passes through the crypto transform
//    (crypto_transform.h); the caller's write buffer is never changed.
//  - dev_barrier returns when every write issued before it is durable in order; full = 0
//    asks for an ordering barrier, non-zero for a flush to stable media.
//  - dev_set_block_size switches the logical block size and recomputes the block count as
//    (old size x old count) / new size; called only with multiples of the device block size.
//  - dev_close makes buffered writes durable, closes and frees the handle.
// Implementations tolerate concurrent dev_read calls on one handle.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct crypto_hash_entry;  // a volume crypto state; NULL for plain transfers
struct dev_ops;

// Common head of every device handle.
typedef struct dev_handle {
  int32_t dh_fd;                 // implementation's main descriptor (or -1)
  int32_t dh_fd2;                // second descriptor (or -1)
  void* dh_cache;                // cache word; 0 except for a caching device stacked on it
  const struct dev_ops* dh_ops;  // operation table
} dev_handle_t;

// Features word bits.
#define DEV_FEATURE_BARRIER 0x2u  // the device honours an ordering barrier on synchronise
#define DEV_FEATURE_TRIM 0x10u    // the device accepts trims

typedef struct dev_ops {
  uint32_t (*block_size)(dev_handle_t* dev);   // 0
  uint64_t (*block_count)(dev_handle_t* dev);  // 1
  int (*get_features)(dev_handle_t* dev, uint32_t* features, uint32_t* writable,
                      uint32_t* external);  // 2
  int (*read)(dev_handle_t* dev, uint64_t addr, uint32_t count, void* buf,
              struct crypto_hash_entry* crypto);  // 3
  int (*write)(dev_handle_t* dev, uint64_t addr, uint32_t count, const void* buf,
               struct crypto_hash_entry* crypto);                          // 4
  int (*barrier)(dev_handle_t* dev, uint32_t full);                        // 5
  int (*trim)(dev_handle_t* dev, uint64_t first_addr, uint64_t byte_len);  // 6
  void* empty;                                                             // 7
  int (*trim_flush)(dev_handle_t* dev);                                    // 8
  int (*close)(dev_handle_t* dev);                                         // 9
  uint32_t (*phys_block_size)(dev_handle_t* dev);                          // 10
  int (*set_block_size)(dev_handle_t* dev, uint32_t size);                 // 11
  uint32_t (*is_writable)(dev_handle_t* dev);                              // 12
  uint32_t (*is_external)(dev_handle_t* dev);                              // 13
  uint32_t (*reserved_op)(dev_handle_t* dev);                              // 14
} dev_ops;

// The device opener a program registers: opens a device by name with open flags and
// answers 0 and a new handle, or the error with *out NULL.
typedef struct dev_opener {
  int (*open)(const char* name, int oflags, dev_handle_t** out);
} dev_opener;

// Registers the program's device opener, a table of static storage; registering again
// replaces it, and NULL puts back the unregistered answer. Registration and dev_init are
// safe from any thread.
void dev_opener_register(const dev_opener* opener);

// Opens a device by name with open flags (O_RDONLY or O_RDWR; nothing is created) through
// the registered opener. On failure *out is NULL and the error is returned: 22 (EINVAL)
// for a NULL out or name, 19 (ENODEV) while no opener is registered, else the opener's.
int dev_init(const char* name, int oflags, dev_handle_t** out);

// Dispatchers.
uint32_t dev_block_size(dev_handle_t* dev);
uint64_t dev_block_count(dev_handle_t* dev);
int dev_get_features(dev_handle_t* dev, uint32_t* features, uint32_t* writable, uint32_t* external);
int dev_read(dev_handle_t* dev, uint64_t addr, uint32_t count, void* buf,
             struct crypto_hash_entry* crypto);
int dev_write(dev_handle_t* dev, uint64_t addr, uint32_t count, const void* buf,
              struct crypto_hash_entry* crypto);
// The same slots as dev_read / dev_write, used by the volume layer for file data blocks.
int dev_read_data(dev_handle_t* dev, uint64_t addr, uint32_t count, void* buf,
                  struct crypto_hash_entry* crypto);
int dev_write_data(dev_handle_t* dev, uint64_t addr, uint32_t count, const void* buf,
                   struct crypto_hash_entry* crypto);
int dev_barrier(dev_handle_t* dev, uint32_t full);
int dev_trim(dev_handle_t* dev, uint64_t first_addr, uint64_t byte_len);
int dev_trim_flush(dev_handle_t* dev);
int dev_close(dev_handle_t* dev);
uint32_t dev_phys_block_size(dev_handle_t* dev);
int dev_set_block_size(dev_handle_t* dev, uint32_t size);
uint32_t dev_is_writable(dev_handle_t* dev);
uint32_t dev_is_external(dev_handle_t* dev);
// 0 for a NULL handle; the library never calls it.
uint32_t dev_reserved_op(dev_handle_t* dev);

// True when the range [addr, addr + count) lies inside a device of block_count blocks,
// computed without wrapping: the range check every implementation applies (6 otherwise).
static inline int dev_range_ok(uint64_t block_count, uint64_t addr, uint32_t count) {
  return addr < block_count && block_count - addr >= count;
}

#ifdef __cplusplus
}
#endif
