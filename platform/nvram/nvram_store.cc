/*
 * Keeps the NVRAM variables as one dictionary in the file at kStorePath, holding no copy in memory
 * between calls. Reads load the whole dictionary; changes hand devfile::update a callback that
 * edits a mutable one, and set, remove and clear pass on the caller's choice of flushing. Argument
 * checks come before the update, so a call they reject leaves the file alone.
 */
#include "platform/nvram/nvram_store.h"

#include "platform/base/errors.h"
#include "platform/devfile/devfile.h"

namespace orv::nvram {

int copy_all(yk::Ref<YkDictionaryRef>* out) { return devfile::load(kStorePath, out); }

yk::Ref<YkTypeRef> copy(YkStringRef name) {
  yk::Ref<YkDictionaryRef> all;
  if (!name || copy_all(&all) != ORV_OK) return nullptr;
  // The value is borrowed from all, which goes away on return, so it needs a reference of its own.
  return yk::retain(YkDictionaryGetValue(all, name));
}

int set(YkStringRef name, YkTypeRef value, devfile::Flush flush) {
  if (YkGetTypeID(name) != YkStringGetTypeID() || YkStringGetLength(name) == 0 || !value)
    return ORV_EINVAL;
  // The store is an XML property list, so a value that format cannot hold is refused here.
  if (!YkPropertyListIsValid(value, kYkPropertyListXMLFormat_v1_0)) return ORV_EINVAL;
  return devfile::update(
      kStorePath,
      [&](YkMutableDictionaryRef m) {
        YkDictionarySetValue(m, name, value);
        return ORV_OK;
      },
      flush);
}

int remove(YkStringRef name, devfile::Flush flush) {
  if (YkGetTypeID(name) != YkStringGetTypeID()) return ORV_EINVAL;
  return devfile::update(
      kStorePath,
      [&](YkMutableDictionaryRef m) {
        YkDictionaryRemoveValue(m, name);
        return ORV_OK;
      },
      flush);
}

int clear(devfile::Flush flush) {
  return devfile::update(
      kStorePath,
      [](YkMutableDictionaryRef m) {
        YkDictionaryRemoveAllValues(m);
        return ORV_OK;
      },
      flush);
}

int apply(YkDictionaryRef changes, YkArrayRef deletes) {
  if (changes && !YkPropertyListIsValid(changes, kYkPropertyListXMLFormat_v1_0)) return ORV_EINVAL;
  return devfile::update(kStorePath, [&](YkMutableDictionaryRef m) {
    // Deletions go first, so for a name in both lists the set has the last word.
    for (YkIndex i = 0; i < YkArrayGetCount(deletes); i++)
      YkDictionaryRemoveValue(m, YkArrayGetValueAtIndex(deletes, i));
    yk::set_all(m, changes);
    return ORV_OK;
  });
}

int sync() { return devfile::flush(kStorePath); }

}  // namespace orv::nvram
