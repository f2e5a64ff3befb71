// Looking into another process: the stand-in for task and thread information.
//
//   - threads from /proc/PID/task (sorted by thread id, so the main thread comes first),
//     with their names, states and times;
//   - images from /proc/PID/maps: every file mapped with a path, grouped by path, from its
//     lowest to its highest mapped address; UUID = the first 16 bytes of the ELF build
//     identifier (zero when it has none); symbols from the ELF reader (elf.h), cached per
//     file (path, device, inode, modification time) for the life of the process;
//   - memory through process_vm_readv;
//   - registers of stopped threads through ptrace (a thread stopped by us or by the
//     supervisor), or, for a thread we may not stop, the stack pointer and instruction
//     pointer the kernel shows in /proc/PID/task/TID/syscall while it waits in a call;
//   - frame-pointer stacks: the chain of saved frame pointers from the thread's frame
//     pointer, each checked to lie in the thread's stack mapping and to grow upwards; when
//     the frame pointer is not usable (code built without frame pointers) the stack is
//     scanned upwards from the stack pointer (at most kScanBytes) for the first slot that
//     holds a plausible saved frame pointer and a return address into executable memory.
//
// Every walk is bounded: at most kMaxThreads threads, kMaxMappings mappings, kMaxFrames
// frames per stack, and stack reads of at most kStackWindow bytes per thread. Functions
// return 0 or a Linux errno.
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/exception/elf.h"

namespace orv::task {

constexpr size_t kMaxThreads = 4096;
constexpr size_t kMaxMappings = 65536;
constexpr size_t kMaxFrames = 512;
constexpr size_t kStackWindow = 1u << 20;
constexpr size_t kScanBytes = 64u << 10;

struct Mapping {
  uint64_t start = 0, end = 0, offset = 0;
  bool r = false, w = false, x = false;
  std::string path;  // "" for anonymous; "[stack]" and the like kept as they are
};

struct Image {
  std::string path;
  std::string name;             // last path component
  uint64_t start = 0, end = 0;  // lowest start, highest end (exclusive)
  uint64_t bias = 0;            // run-time address - link-time address
  uint8_t uuid[16] = {};
  bool has_uuid = false;
  uint16_t machine = 0;
  bool is64 = true;
  bool has_crash_info = false;
  uint64_t crash_info_addr = 0, crash_info_size = 0;  // run-time address
};

struct Thread {
  pid_t tid = 0;
  std::string name;
  char state = '?';
  uint64_t utime_ticks = 0, stime_ticks = 0;  // clock ticks
  int priority = 0, nice = 0;
};

struct Regs {
  bool valid = false;
  uint64_t pc = 0, sp = 0, fp = 0;
  // The whole register record of the host (for the crashed thread's state).
  std::vector<uint64_t> words;
};

int read_maps(pid_t pid, std::vector<Mapping>* out);
int list_images(pid_t pid, std::vector<Image>* out);
int images_from_maps(const std::vector<Mapping>& maps, std::vector<Image>* out);
int list_threads(pid_t pid, std::vector<Thread>* out);
// Bytes read (possibly fewer than asked), or -1.
ssize_t read_memory(pid_t pid, uint64_t addr, void* buf, size_t len);
// Registers of a thread in a ptrace stop of ours.
Regs ptrace_regs(pid_t tid);
// pc and sp from /proc/PID/task/TID/syscall (fp stays 0), for a thread blocked in a call.
Regs syscall_regs(pid_t pid, pid_t tid);
// Return addresses from the innermost frame out: regs.pc first.
std::vector<uint64_t> walk_stack(pid_t pid, const Regs& regs, const std::vector<Mapping>& maps,
                                 size_t max_frames = kMaxFrames);

// Symbols of an image, cached; the caller's reference keeps them alive while the cache
// moves on (other threads may replace or drop the cache entry meanwhile).
std::shared_ptr<const elf::Info> image_symbols(const Image& image);
struct Symbolized {
  const Image* image = nullptr;
  std::string symbol;         // "" when unknown
  uint64_t symbol_start = 0;  // run-time address of the symbol
};
// lookup_address: the image holding the address, and the symbol for it (for return
// addresses pass is_return=true: the call site one byte before is looked up).
Symbolized symbolize(const std::vector<Image>& images, uint64_t addr, bool is_return);

// Stops every thread of a process we may trace (PTRACE_SEIZE + PTRACE_INTERRUPT), reads
// their registers and lets them go again (PTRACE_DETACH). The process keeps running
// afterwards, unharmed. 0, or the errno of the failed attach (EPERM when not permitted).
struct ThreadSample {
  Thread thread;
  Regs regs;
};
int sample_live(pid_t pid, std::vector<ThreadSample>* out);

}  // namespace orv::task
