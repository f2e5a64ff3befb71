// The registry's C interface over the tree of registry_tree.h.
#include "platform/registry/registry.h"

#include <string.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "platform/base/errors.h"
#include "platform/devfile/devfile.h"
#include "platform/nvram/nvram_store.h"
#include "platform/registry/registry_internal.h"
#include "platform/registry/registry_tree.h"
#include "platform/registry/user_client.h"

using namespace orv;
using namespace orv::registry;

struct RgObjectImpl {
  std::atomic<int> refs{1};
  bool is_iterator = false;
  std::shared_ptr<const Tree> tree;
  const Node* node = nullptr;      // entries
  std::vector<const Node*> items;  // iterators
  size_t pos = 0;
};

namespace {

constexpr const char kDeviceTreePrefix[] = "RgDeviceTree:";

rg_object_t make_entry(std::shared_ptr<const Tree> t, const Node* n) {
  if (!n) return Rg_OBJECT_NULL;
  auto* o = new (std::nothrow) RgObjectImpl;
  if (!o) return Rg_OBJECT_NULL;
  o->tree = std::move(t);
  o->node = n;
  return o;
}

rg_object_t make_iterator(std::shared_ptr<const Tree> t, std::vector<const Node*> items) {
  auto* o = new (std::nothrow) RgObjectImpl;
  if (!o) return Rg_OBJECT_NULL;
  o->is_iterator = true;
  o->tree = std::move(t);
  o->items = std::move(items);
  return o;
}

bool is_entry(rg_object_t o) { return o && !o->is_iterator && o->node; }

// The entry's node in the newest tree (so property reads see later changes). An entry of the
// file is looked up again among the file's entries alone: the disks are read only for a media
// entry.
const Node* fresh(rg_object_t o, std::shared_ptr<const Tree>* keep) {
  *keep = is_file_entry(o->node) ? current_file_entries() : current();
  if (*keep == o->tree) return o->node;
  const Node* n = (*keep)->find_index(o->node->index);
  if (n && n->name == o->node->name && n->cls == o->node->cls) return n;
  *keep = o->tree;
  return o->node;
}

yk::Ref<YkDictionaryRef> properties_of(rg_object_t o) {
  // The options entry's properties are the NVRAM store whichever tree holds the entry: it
  // needs no newer tree (building one probes every medium of the device again).
  std::shared_ptr<const Tree> keep;
  const Node* n = o->node->is_options ? o->node : fresh(o, &keep);
  if (n->is_options) {
    yk::Ref<YkDictionaryRef> all;
    if (nvram::copy_all(&all) != ORV_OK) return nullptr;
    return all;
  }
  return n->properties;
}

void copy_name(const std::string& s, rg_name_t out) {
  size_t n = std::min(s.size(), sizeof(rg_name_t) - 1);
  memcpy(out, s.data(), n);
  out[n] = 0;
}

YkMutableDictionaryRef new_dict() {
  return YkDictionaryCreateMutable(nullptr, 0, &kYkTypeDictionaryKeyCallBacks,
                                   &kYkTypeDictionaryValueCallBacks);
}

// A matching dictionary of one entry, key = value (NULL for a NULL value).
YkMutableDictionaryRef one_entry_matching(YkStringRef key, const char* value) {
  if (!value) return nullptr;
  auto v = yk::str(value);
  YkMutableDictionaryRef d = new_dict();
  if (d && v) YkDictionarySetValue(d, key, v.get());
  return d;
}

// The mutable dictionary of the entry at `index` inside the file's contents, or NULL.
YkMutableDictionaryRef entry_in_file(YkMutableDictionaryRef file, const std::vector<int>& index) {
  if (index.size() == 1 && index[0] < 0) {
    // The synthetic resources entry: made real in the file.
    auto* entries = const_cast<YkMutableArrayRef>(yk::get_array(file, "entries"));
    if (!entries) {
      auto arr = yk::adopt(YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks));
      YkDictionarySetValue(file, YKSTR("entries"), arr.get());
      entries = arr.get();
    }
    auto e = yk::adopt(new_dict());
    YkDictionarySetValue(e.get(), YKSTR("class"), YKSTR("RgResources"));
    YkArrayAppendValue(entries, e.get());
    return e.get();  // the array keeps it alive
  }
  YkDictionaryRef at = file;
  const char* key = "entries";
  for (int i : index) {
    auto arr = yk::get_array(at, key);
    if (!arr || i < 0 || i >= YkArrayGetCount(arr)) return nullptr;
    at = yk::as_dict(YkArrayGetValueAtIndex(arr, i));
    if (!at) return nullptr;
    key = "children";
  }
  return const_cast<YkMutableDictionaryRef>(at);
}

rg_return_t set_props(rg_object_t o, YkDictionaryRef changes) {
  if (!is_entry(o)) return kRgReturnBadArgument;
  std::shared_ptr<const Tree> keep;
  const Node* n = fresh(o, &keep);
  if (n->has_set_result) return n->set_result;
  if (!YkPropertyListIsValid(changes, kYkPropertyListXMLFormat_v1_0)) return kRgReturnBadArgument;
  if (n->is_options) {
    // Setting the special key "RgNVRAM-DELETE-PROPERTY" to a variable's name deletes it.
    yk::Ref<YkStringRef> del = yk::retain(yk::get_string(changes, "RgNVRAM-DELETE-PROPERTY"));
    if (YkDataRef dd = yk::get_data(changes, "RgNVRAM-DELETE-PROPERTY")) {
      // The name given as data (its bytes up to a terminating zero).
      const char* p = reinterpret_cast<const char*>(YkDataGetBytePtr(dd));
      del = yk::str(std::string(p, strnlen(p, static_cast<size_t>(YkDataGetLength(dd)))));
      if (!del) return kRgReturnBadArgument;
    }
    if (del) {
      auto rest = yk::adopt(YkDictionaryCreateMutableCopy(nullptr, 0, changes));
      YkDictionaryRemoveValue(rest, YKSTR("RgNVRAM-DELETE-PROPERTY"));
      const void* names[] = {del.get()};
      auto deletes = yk::adopt(YkArrayCreate(nullptr, names, 1, &kYkTypeArrayCallBacks));
      int e = nvram::apply(rest.get(), deletes.get());
      return e == ORV_OK ? kRgReturnSuccess : kRgReturnError;
    }
    int e = nvram::apply(changes, nullptr);
    return e == ORV_OK ? kRgReturnSuccess : kRgReturnError;
  }
  std::vector<int> index = n->index;
  int e = devfile::update(kRegistryPath, [&](YkMutableDictionaryRef file) {
    YkMutableDictionaryRef entry = entry_in_file(file, index);
    if (!entry) return ORV_ENOENT;
    auto* props = const_cast<YkMutableDictionaryRef>(yk::get_dict(entry, "properties"));
    if (!props) {
      auto p = yk::adopt(new_dict());
      YkDictionarySetValue(entry, YKSTR("properties"), p.get());
      props = p.get();
    }
    yk::set_all(props, changes);
    return ORV_OK;
  });
  invalidate();
  if (e == ORV_ENOENT) return kRgReturnNotFound;
  return e == ORV_OK ? kRgReturnSuccess : kRgReturnError;
}

std::vector<const Node*> matching_nodes(const Tree& t, YkDictionaryRef m, bool first_only) {
  std::vector<const Node*> all, out;
  walk(t, &all);
  for (auto* n : all) {
    if (matches(t, *n, m)) {
      out.push_back(n);
      if (first_only) break;
    }
  }
  return out;
}

std::string node_path(const Tree& t, const Node* n, const char* plane) {
  std::vector<const Node*> chain;
  for (const Node* p = n; p; p = p->parent) chain.push_back(p);
  bool dt = plane && strcmp(plane, kRgDeviceTreePlane) == 0;
  std::string s = dt ? "RgDeviceTree:" : "RgService:";
  bool under_root = false;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (dt && !under_root) {
      if (*it == t.device_tree_root) under_root = true;
      continue;
    }
    s += "/" + (*it)->name;
  }
  if (dt && !under_root) return std::string();
  return s == "RgDeviceTree:" ? "RgDeviceTree:/" : s;
}

}  // namespace

extern "C" {

rg_return_t RgMasterPort(rg_port_t, rg_port_t* port) {
  if (!port) return kRgReturnBadArgument;
  *port = kRgMasterPortDefault;
  return kRgReturnSuccess;
}

YkMutableDictionaryRef RgServiceMatching(const char* cls) {
  return one_entry_matching(YKSTR("RgProviderClass"), cls);
}

YkMutableDictionaryRef RgServiceNameMatching(const char* name) {
  return one_entry_matching(YKSTR("RgNameMatch"), name);
}

YkMutableDictionaryRef RgBSDNameMatching(rg_port_t, uint32_t, const char* bsd) {
  return one_entry_matching(YKSTR("RgBSDName"), bsd);
}

rg_service_t RgServiceGetMatchingService(rg_port_t, YkDictionaryRef matching) {
  auto m = yk::adopt(matching);
  if (!m) return Rg_OBJECT_NULL;
  auto t = current();
  auto found = matching_nodes(*t, m, true);
  return found.empty() ? Rg_OBJECT_NULL : make_entry(t, found[0]);
}

rg_return_t RgServiceGetMatchingServices(rg_port_t, YkDictionaryRef matching, rg_iterator_t* it) {
  auto m = yk::adopt(matching);
  if (!it) return kRgReturnBadArgument;
  *it = Rg_OBJECT_NULL;
  if (!m) return kRgReturnBadArgument;
  auto t = current();
  *it = make_iterator(t, matching_nodes(*t, m, false));
  return *it ? kRgReturnSuccess : kRgReturnNoMemory;
}

rg_return_t RgServiceWaitQuiet(rg_service_t s, const struct timespec*) {
  return is_entry(s) ? kRgReturnSuccess : kRgReturnBadArgument;
}

rg_registry_entry_t RgRegistryEntryFromPath(rg_port_t, const char* path) {
  if (!path) return Rg_OBJECT_NULL;
  // A device-tree path reaches only entries of the file.
  auto t = strncmp(path, kDeviceTreePrefix, sizeof kDeviceTreePrefix - 1) == 0
               ? current_file_entries()
               : current();
  return make_entry(t, resolve_path(*t, path));
}

rg_return_t RgRegistryCreateIterator(rg_port_t, const char*, RgOptionBits opt, rg_iterator_t* it) {
  if (!it) return kRgReturnBadArgument;
  auto t = current();
  std::vector<const Node*> items;
  if (opt & kRgRegistryIterateRecursively) {
    walk(*t, &items);
  } else {
    for (auto& n : t->top) items.push_back(n.get());
  }
  *it = make_iterator(t, std::move(items));
  return *it ? kRgReturnSuccess : kRgReturnNoMemory;
}

rg_return_t RgRegistryEntryCreateIterator(rg_registry_entry_t e, const char*, RgOptionBits opt,
                                          rg_iterator_t* it) {
  if (!it) return kRgReturnBadArgument;
  *it = Rg_OBJECT_NULL;
  if (!is_entry(e)) return kRgReturnBadArgument;
  std::vector<const Node*> items;
  if (opt & kRgRegistryIterateRecursively) {
    walk(e->node, &items);
  } else {
    for (auto& c : e->node->children) items.push_back(c.get());
  }
  *it = make_iterator(e->tree, std::move(items));
  return *it ? kRgReturnSuccess : kRgReturnNoMemory;
}

rg_return_t RgRegistryEntryGetChildIterator(rg_registry_entry_t e, const char* plane,
                                            rg_iterator_t* it) {
  return RgRegistryEntryCreateIterator(e, plane, 0, it);
}

rg_return_t RgRegistryEntryGetChildEntry(rg_registry_entry_t e, const char*,
                                         rg_registry_entry_t* child) {
  if (!child) return kRgReturnBadArgument;
  *child = Rg_OBJECT_NULL;
  if (!is_entry(e)) return kRgReturnBadArgument;
  if (e->node->children.empty()) return kRgReturnNotFound;
  *child = make_entry(e->tree, e->node->children[0].get());
  return *child ? kRgReturnSuccess : kRgReturnNoMemory;
}

rg_return_t RgRegistryEntryGetParentEntry(rg_registry_entry_t e, const char*,
                                          rg_registry_entry_t* parent) {
  if (!parent) return kRgReturnBadArgument;
  *parent = Rg_OBJECT_NULL;
  if (!is_entry(e)) return kRgReturnBadArgument;
  if (!e->node->parent) return kRgReturnNotFound;
  *parent = make_entry(e->tree, e->node->parent);
  return *parent ? kRgReturnSuccess : kRgReturnNoMemory;
}

rg_return_t RgRegistryEntryGetName(rg_registry_entry_t e, rg_name_t name) {
  if (!is_entry(e) || !name) return kRgReturnBadArgument;
  copy_name(e->node->name, name);
  return kRgReturnSuccess;
}

rg_return_t RgRegistryEntryGetNameInPlane(rg_registry_entry_t e, const char*, rg_name_t name) {
  return RgRegistryEntryGetName(e, name);
}

rg_return_t RgRegistryEntryGetLocationInPlane(rg_registry_entry_t e, const char*, rg_name_t loc) {
  if (!is_entry(e) || !loc) return kRgReturnBadArgument;
  if (!e->node->has_location) return kRgReturnNotFound;
  copy_name(e->node->location, loc);
  return kRgReturnSuccess;
}

rg_return_t RgRegistryEntryGetPath(rg_registry_entry_t e, const char* plane, rg_string_t path) {
  if (!is_entry(e) || !path) return kRgReturnBadArgument;
  std::string p = node_path(*e->tree, e->node, plane);
  if (p.empty()) return kRgReturnNotFound;
  if (p.size() >= sizeof(rg_string_t)) return kRgReturnNoMemory;
  memcpy(path, p.c_str(), p.size() + 1);
  return kRgReturnSuccess;
}

rg_return_t RgRegistryEntryCreateYkProperties(rg_registry_entry_t e, YkMutableDictionaryRef* out,
                                              YkAllocatorRef, RgOptionBits) {
  if (!out) return kRgReturnBadArgument;
  *out = nullptr;
  if (!is_entry(e)) return kRgReturnBadArgument;
  auto props = properties_of(e);
  if (!props) return kRgReturnError;
  *out = YkDictionaryCreateMutableCopy(nullptr, 0, props);
  return *out ? kRgReturnSuccess : kRgReturnNoMemory;
}

YkTypeRef RgRegistryEntryCreateYkProperty(rg_registry_entry_t e, YkStringRef key, YkAllocatorRef,
                                          RgOptionBits) {
  if (!is_entry(e) || !key) return nullptr;
  auto props = properties_of(e);
  return YkRetain(YkDictionaryGetValue(props, key));
}

YkTypeRef RgRegistryEntrySearchYkProperty(rg_registry_entry_t e, const char* plane, YkStringRef key,
                                          YkAllocatorRef, RgOptionBits opt) {
  if (!is_entry(e) || !key) return nullptr;
  if (YkTypeRef v = RgRegistryEntryCreateYkProperty(e, key, nullptr, 0)) return v;
  std::vector<const Node*> others;
  if (opt & kRgRegistryIterateParents) {
    for (const Node* p = e->node->parent; p; p = p->parent) others.push_back(p);
  } else if (opt & kRgRegistryIterateRecursively) {
    walk(e->node, &others);
  }
  (void)plane;
  for (auto* n : others) {
    rg_object_t o = make_entry(e->tree, n);
    YkTypeRef v = RgRegistryEntryCreateYkProperty(o, key, nullptr, 0);
    RgObjectRelease(o);
    if (v) return v;
  }
  return nullptr;
}

rg_return_t RgRegistryEntrySetYkProperty(rg_registry_entry_t e, YkStringRef key, YkTypeRef v) {
  if (!key || !v) return kRgReturnBadArgument;
  const void* keys[] = {key};
  const void* vals[] = {v};
  auto d = yk::adopt(YkDictionaryCreate(nullptr, keys, vals, 1, &kYkTypeDictionaryKeyCallBacks,
                                        &kYkTypeDictionaryValueCallBacks));
  rg_return_t r = set_props(e, d);
  if (r == kRgReturnSuccess) RgRegistryRunLoadTriggers(d);
  return r;
}

rg_return_t RgRegistryEntrySetYkProperties(rg_registry_entry_t e, YkTypeRef props) {
  if (!props) return kRgReturnBadArgument;
  if (YkGetTypeID(props) == YkDictionaryGetTypeID()) {
    rg_return_t r = set_props(e, static_cast<YkDictionaryRef>(props));
    if (r == kRgReturnSuccess) RgRegistryRunLoadTriggers(static_cast<YkDictionaryRef>(props));
    return r;
  }
  return RgRegistryEntrySetYkProperty(e, YKSTR("RgSetProperties"), props);
}

rg_iterator_t RgIteratorCreateSubset(rg_iterator_t it, const bool* keep, size_t count) {
  if (!it || !it->is_iterator) return Rg_OBJECT_NULL;
  std::vector<const Node*> items;
  for (size_t i = 0; i < it->items.size() && i < count; ++i)
    if (keep[i]) items.push_back(it->items[i]);
  return make_iterator(it->tree, std::move(items));
}

size_t RgIteratorCount(rg_iterator_t it) { return it && it->is_iterator ? it->items.size() : 0; }

rg_object_t RgIteratorNext(rg_iterator_t it) {
  if (!it || !it->is_iterator || it->pos >= it->items.size()) return Rg_OBJECT_NULL;
  return make_entry(it->tree, it->items[it->pos++]);
}

void RgIteratorReset(rg_iterator_t it) {
  if (it && it->is_iterator) it->pos = 0;
}

bool RgIteratorIsValid(rg_iterator_t it) { return it && it->is_iterator; }

bool RgObjectConformsTo(rg_object_t o, const char* cls) {
  return is_entry(o) && cls && o->node->conforms(cls);
}

rg_return_t RgObjectGetClass(rg_object_t o, rg_name_t cls) {
  if (!o || !cls) return kRgReturnBadArgument;
  copy_name(o->is_iterator ? "RgIterator" : o->node->cls, cls);
  return kRgReturnSuccess;
}

rg_return_t RgObjectRetain(rg_object_t o) {
  if (!o) return kRgReturnBadArgument;
  o->refs.fetch_add(1);
  return kRgReturnSuccess;
}

rg_return_t RgObjectRelease(rg_object_t o) {
  if (!o) return kRgReturnBadArgument;
  if (o->refs.fetch_sub(1) == 1) delete o;
  return kRgReturnSuccess;
}

bool RgObjectIsEqualTo(rg_object_t a, rg_object_t b) {
  if (a == b) return true;
  if (!is_entry(a) || !is_entry(b)) return false;
  return a->node->index == b->node->index && a->node->name == b->node->name;
}

const char* RgReturnString(rg_return_t code) {
  switch (code) {
    case kRgReturnSuccess:
      return "success";
    case kRgReturnError:
      return "general error";
    case kRgReturnNoMemory:
      return "memory allocation failed";
    case kRgReturnNoDevice:
      return "no such device";
    case kRgReturnBadArgument:
      return "invalid argument";
    case kRgReturnUnsupported:
      return "unsupported function";
    case kRgReturnNotPermitted:
      return "not permitted";
    case kRgReturnNotFound:
      return "data was not found";
    case (int)0xE00002D6:
      return "I/O timeout";
    case (int)0xE00002CD:
      return "device not open";
    default:
      return "unknown error";
  }
}

}  // extern "C"
