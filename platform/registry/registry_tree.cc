#include "platform/registry/registry_tree.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/devfile/devfile.h"

namespace orv::registry {
namespace {

constexpr int kMaxDepth = 64;
constexpr size_t kMaxNodes = 100000;

std::string str_of(YkDictionaryRef d, const char* key) { return yk::utf8(yk::get_string(d, key)); }

std::unique_ptr<Node> make_node(YkDictionaryRef d, Node* parent, std::vector<int> index, int depth,
                                size_t* budget) {
  auto n = std::make_unique<Node>();
  n->cls = str_of(d, "class");
  if (n->cls.empty()) n->cls = "RgService";
  n->classes.push_back(n->cls);
  if (auto supers = yk::get_array(d, "superclasses")) {
    for (YkIndex i = 0; i < YkArrayGetCount(supers); i++) {
      std::string s = yk::utf8(YkArrayGetValueAtIndex(supers, i));
      if (!s.empty()) n->classes.push_back(s);
    }
  }
  n->classes.push_back("RgService");
  n->name = yk::get_string(d, "name") ? str_of(d, "name") : n->cls;
  if (yk::get_string(d, "location")) {
    n->location = str_of(d, "location");
    n->has_location = true;
  }
  n->alias = str_of(d, "path");
  if (auto p = yk::get_dict(d, "properties")) {
    n->properties = yk::retain(p);
  } else {
    n->properties = yk::adopt(static_cast<YkDictionaryRef>(YkDictionaryCreateMutable(
        nullptr, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks)));
  }
  if (auto r = yk::get_number(d, "set-result")) {
    int64_t v = 0;
    YkNumberGetValue(r, kYkNumberSInt64Type, &v);
    n->has_set_result = true;
    n->set_result = static_cast<int>(static_cast<uint32_t>(v));
  }
  n->parent = parent;
  n->index = std::move(index);
  auto kids = yk::get_array(d, "children");
  if (depth < kMaxDepth) {
    for (YkIndex i = 0; kids && i < YkArrayGetCount(kids); i++) {
      auto cd = yk::as_dict(YkArrayGetValueAtIndex(kids, i));
      if (!cd || *budget == 0) continue;
      (*budget)--;
      auto idx = n->index;
      idx.push_back(static_cast<int>(i));
      n->children.push_back(make_node(cd, n.get(), std::move(idx), depth + 1, budget));
    }
  }
  return n;
}

// The tree of the file and, when `with_media`, the media entries of the device's disks.
std::shared_ptr<Tree> build(YkDictionaryRef file, bool with_media) {
  auto t = std::make_shared<Tree>();
  size_t budget = kMaxNodes;
  auto entries = yk::get_array(file, "entries");
  for (YkIndex i = 0; entries && i < YkArrayGetCount(entries); i++) {
    auto d = yk::as_dict(YkArrayGetValueAtIndex(entries, i));
    if (!d || budget == 0) continue;
    budget--;
    t->top.push_back(make_node(d, nullptr, {static_cast<int>(i)}, 1, &budget));
  }
  if (auto res = yk::get_array(file, "resources")) {
    for (YkIndex i = 0; i < YkArrayGetCount(res); i++) {
      std::string s = yk::utf8(YkArrayGetValueAtIndex(res, i));
      if (!s.empty()) t->resources.push_back(s);
    }
  }
  for (auto& n : t->top)
    if (!t->device_tree_root && n->name == "device-tree") t->device_tree_root = n.get();
  for (auto& n : t->top)
    if (!t->device_tree_root && n->cls == "RgPlatformExpertDevice") t->device_tree_root = n.get();
  t->has_media = with_media && add_media_entries(t.get());
  std::vector<const Node*> all;
  walk(*t, &all);
  for (auto* n : all)
    if (n->cls == "RgResources" && !t->resources_node) t->resources_node = const_cast<Node*>(n);
  if (!t->resources_node) {
    auto r = std::make_unique<Node>();
    r->cls = r->name = "RgResources";
    r->classes = {"RgResources", "RgService"};
    r->properties = yk::adopt(static_cast<YkDictionaryRef>(YkDictionaryCreateMutable(
        nullptr, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks)));
    r->synthetic = true;
    r->index = {-1};
    t->resources_node = r.get();
    t->top.push_back(std::move(r));
  }
  const Node* opt = resolve_path(*t, "RgDeviceTree:/options");
  if (opt) const_cast<Node*>(opt)->is_options = true;
  return t;
}

struct Cache {
  std::mutex mu;
  std::shared_ptr<const Tree> tree;
  bool valid = false;
  ino_t ino = 0;
  dev_t dev = 0;
  off_t size = -1;
  timespec mtime = {0, 0};
  std::string host;
};

Cache& cache() {
  static Cache* c = new Cache;
  return *c;
}

}  // namespace

bool Node::conforms(const std::string& c) const {
  return std::find(classes.begin(), classes.end(), c) != classes.end();
}

Node* Tree::find_index(const std::vector<int>& index) const {
  if (index.empty()) return nullptr;
  if (index[0] == -1) return resources_node && resources_node->synthetic ? resources_node : nullptr;
  const std::vector<std::unique_ptr<Node>>* level = &top;
  Node* n = nullptr;
  for (int i : index) {
    n = nullptr;
    for (auto& c : *level)
      if (!c->index.empty() && c->index.back() == i) n = c.get();
    if (!n) return nullptr;
    level = &n->children;
  }
  return n;
}

namespace {

// The tree held by `c`, or one built from the file as it is now. A tree with media entries is
// never reused: the disks are read again at every look-up.
std::shared_ptr<const Tree> lookup(Cache& c, bool with_media) {
  std::lock_guard<std::mutex> lock(c.mu);
  std::string host = orv::path(kRegistryPath);
  struct stat st;
  bool exists = stat(host.c_str(), &st) == 0;
  if (c.valid && c.host == host && !c.tree->has_media &&
      (exists ? (c.ino == st.st_ino && c.dev == st.st_dev && c.size == st.st_size &&
                 c.mtime.tv_sec == st.st_mtim.tv_sec && c.mtime.tv_nsec == st.st_mtim.tv_nsec)
              : c.size == -1))
    return c.tree;
  yk::Ref<YkDictionaryRef> file;
  if (devfile::load(kRegistryPath, &file) != ORV_OK) {
    // A damaged registry file reads as an empty registry.
    file = yk::adopt(static_cast<YkDictionaryRef>(YkDictionaryCreateMutable(
        nullptr, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks)));
  }
  c.tree = build(file, with_media);
  c.valid = true;
  c.host = host;
  c.ino = exists ? st.st_ino : 0;
  c.dev = exists ? st.st_dev : 0;
  c.size = exists ? st.st_size : -1;
  c.mtime = exists ? st.st_mtim : timespec{0, 0};
  return c.tree;
}

Cache& file_cache() {
  static Cache* c = new Cache;
  return *c;
}

}  // namespace

std::shared_ptr<const Tree> current() { return lookup(cache(), true); }

std::shared_ptr<const Tree> current_file_entries() { return lookup(file_cache(), false); }

bool is_file_entry(const Node* n) {
  return n != nullptr && !n->index.empty() && n->index[0] > kMediaIndexBase;
}

void invalidate() {
  for (Cache* c : {&cache(), &file_cache()}) {
    std::lock_guard<std::mutex> lock(c->mu);
    c->valid = false;
  }
}

void walk(const Node* n, std::vector<const Node*>* out) {
  for (auto& c : n->children) {
    out->push_back(c.get());
    walk(c.get(), out);
  }
}

void walk(const Tree& t, std::vector<const Node*>* out) {
  for (auto& n : t.top) {
    out->push_back(n.get());
    walk(n.get(), out);
  }
}

const Node* resolve_path(const Tree& t, const std::string& path) {
  std::vector<const Node*> all;
  walk(t, &all);
  for (auto* n : all)
    if (!n->alias.empty() && n->alias == path) return n;
  size_t colon = path.find(':');
  if (colon == std::string::npos) return nullptr;
  std::string plane = path.substr(0, colon), rest = path.substr(colon + 1);
  const std::vector<std::unique_ptr<Node>>* level;
  const Node* at = nullptr;
  if (plane == "RgDeviceTree") {
    if (!t.device_tree_root) return nullptr;
    at = t.device_tree_root;
    level = &at->children;
  } else if (plane == "RgService") {
    level = &t.top;
  } else {
    return nullptr;
  }
  size_t pos = 0;
  while (pos < rest.size()) {
    while (pos < rest.size() && rest[pos] == '/') pos++;
    if (pos >= rest.size()) break;
    size_t end = rest.find('/', pos);
    std::string part = rest.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    pos = end == std::string::npos ? rest.size() : end;
    const Node* next = nullptr;
    for (auto& c : *level)
      if (c->name == part) {
        next = c.get();
        break;
      }
    if (!next) return nullptr;
    at = next;
    level = &at->children;
  }
  return at;
}

bool matches(const Tree& t, const Node& n, YkDictionaryRef m) {
  if (YkGetTypeID(m) != YkDictionaryGetTypeID()) return false;
  if (const void* cls = YkDictionaryGetValue(m, YKSTR("RgProviderClass"))) {
    if (!n.conforms(yk::utf8(cls))) return false;
  }
  if (const void* nm = YkDictionaryGetValue(m, YKSTR("RgNameMatch"))) {
    bool any = false;
    if (auto arr = yk::as_array(nm)) {
      for (YkIndex i = 0; i < YkArrayGetCount(arr); i++)
        any = any || yk::utf8(YkArrayGetValueAtIndex(arr, i)) == n.name;
    } else {
      any = yk::as_string(nm) && yk::utf8(nm) == n.name;
    }
    if (!any) return false;
  }
  if (const void* bsd = YkDictionaryGetValue(m, YKSTR("RgBSDName"))) {
    const void* have = YkDictionaryGetValue(n.properties, YKSTR("BSD Name"));
    if (!have || !YkEqual(have, bsd)) return false;
  }
  if (const void* pm = YkDictionaryGetValue(m, YKSTR("RgPropertyMatch"))) {
    auto one = [&](YkTypeRef d) {
      auto dict = yk::as_dict(d);
      if (!dict) return false;
      bool ok = true;
      YkIndex count = YkDictionaryGetCount(dict);
      std::vector<const void*> keys(static_cast<size_t>(count)), vals(static_cast<size_t>(count));
      YkDictionaryGetKeysAndValues(dict, keys.data(), vals.data());
      for (size_t i = 0; ok && i < keys.size(); i++)
        ok = YkEqual(YkDictionaryGetValue(n.properties, keys[i]), vals[i]);
      return ok;
    };
    bool any = false;
    if (auto arr = yk::as_array(pm)) {
      for (YkIndex i = 0; !any && i < YkArrayGetCount(arr); i++)
        any = one(YkArrayGetValueAtIndex(arr, i));
    } else {
      any = one(pm);
    }
    if (!any) return false;
  }
  if (const void* rm = YkDictionaryGetValue(m, YKSTR("RgResourceMatch"))) {
    if (&n != t.resources_node) return false;
    std::string want = yk::utf8(rm);
    if (std::find(t.resources.begin(), t.resources.end(), want) == t.resources.end()) return false;
  }
  return true;
}

}  // namespace orv::registry
