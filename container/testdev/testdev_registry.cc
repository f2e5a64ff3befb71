// The table of named test devices.
#include "container/testdev/testdev_registry.h"

#include <map>
#include <mutex>

#include "platform/base/errors.h"

namespace velk_testdev {

namespace {

struct Entry {
  std::shared_ptr<MemDisk> disk;
  std::shared_ptr<FaultPlan> plan;
};

// A function-local static is built on its first use, so a device may be registered from another
// file's static initialiser. This mutex guards table().
std::mutex& table_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, Entry>& table() {
  static std::map<std::string, Entry> t;
  return t;
}

int open_registered(const char* name, int oflags, dev_handle_t** out) {
  return OpenRegistered(name, oflags, out);
}

// It has static storage because dev_opener_register is given its address.
const dev_opener kOpener = {open_registered};

}  // namespace

void InstallOpener() { dev_opener_register(&kOpener); }

void RegisterDevice(const std::string& name, std::shared_ptr<MemDisk> disk,
                    std::shared_ptr<FaultPlan> plan) {
  {
    std::lock_guard<std::mutex> l(table_mutex());
    // Registering a name that is already in the table replaces its disk and plan.
    table()[name] = {std::move(disk), std::move(plan)};
  }
  InstallOpener();
}

void UnregisterDevice(const std::string& name) {
  std::lock_guard<std::mutex> l(table_mutex());
  table().erase(name);
}

int OpenRegistered(const std::string& name, int oflags, dev_handle_t** out) {
  *out = nullptr;
  Entry e;
  {
    std::lock_guard<std::mutex> l(table_mutex());
    auto it = table().find(name);
    if (it == table().end()) return ORV_ENOENT;
    // The copied shared_ptrs keep the disk and plan alive for Open and WrapFaulty, which run
    // without the lock, even if UnregisterDevice erases the entry meanwhile.
    e = it->second;
  }
  dev_handle_t* h = e.disk->Open(oflags);
  *out = e.plan ? WrapFaulty(h, e.plan) : h;
  return 0;
}

}  // namespace velk_testdev
