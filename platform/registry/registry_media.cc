// Media entries of the simulated device's disks.
//
// Every "dev/diskN" of the device directory (an image file or a link to a loop device) that
// registry.plist does not describe itself appears as a whole-disk RgMedia entry at the top
// level, with its partition-scheme entry and one RgMedia entry per partition under it, all
// built from the disk's current partition map (platform/media/device_node.h lists the
// properties). A partition entry is named by its "Partition Name" ("System", "Untitled 2"). The
// entries are read again at every look-up, so a repartition shows at once; their properties cannot
// be set (kRgReturnNotPermitted).
//
// A Vomo medium (a whole disk without a map whose view the simulated Vomo driver presents,
// platform/media/device_node.h) appears as the driver's service of class "Vomo" under the
// whole disk, the view's media entry "Vomo" ("BSD Name" diskNs1, "Content Hint"
// "Vomo_Media", not a leaf) below it, its RgGUIDPartitionScheme and one leaf media entry per
// partition (diskNs1sK, named by its "Partition Name", with its "UUID").
//
// A container (told by the container provider) is published under the whole disk that holds
// it without a map, or under the GPT or MBR partition that holds it: its entry, of class
// "TavixVelkContainer" and a partition scheme for those who walk the media, carries one
// volume media entry per volume, "BSD Name" <holder>sM for slot M-1 ("disk0s1" for a whole
// disk0, "disk0s2s1" for partition 2 of disk0). A partition holding a container is not a leaf.
#include <dirent.h>
#include <stdio.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/base/sysroot.h"
#include "platform/media/device_node.h"
#include "platform/registry/registry.h"
#include "platform/registry/registry_tree.h"

namespace orv::registry {
namespace {

constexpr int kMaxDisks = 64;

std::unique_ptr<Node> media_node(const std::string& cls, std::vector<std::string> classes,
                                 const std::string& name, yk::Ref<YkDictionaryRef> props,
                                 Node* parent, std::vector<int> index) {
  auto n = std::make_unique<Node>();
  n->cls = cls;
  n->classes = std::move(classes);
  n->name = name;
  n->properties =
      props ? props
            : yk::adopt(static_cast<YkDictionaryRef>(YkDictionaryCreateMutable(
                  nullptr, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks)));
  n->has_set_result = true;
  n->set_result = kRgReturnNotPermitted;
  n->parent = parent;
  n->index = std::move(index);
  return n;
}

const RgContainerProvider* g_container_provider = nullptr;
constexpr int kMaxContainerVolumes = 100;

yk::Ref<YkDictionaryRef> dict() {
  return yk::adopt(static_cast<YkDictionaryRef>(YkDictionaryCreateMutable(
      nullptr, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks)));
}

void set_string(YkDictionaryRef d, const char* key, const std::string& v) {
  YkStringRef k = YkStringCreateWithCString(nullptr, key, kYkStringEncodingUTF8);
  YkStringRef s = YkStringCreateWithCString(nullptr, v.c_str(), kYkStringEncodingUTF8);
  YkDictionarySetValue(const_cast<YkMutableDictionaryRef>(d), k, s);
  YkRelease(k);
  YkRelease(s);
}

// The container entry and its volumes under `holder` (a whole disk or a partition whose BSD
// name is `name`), when the provider knows one. True when one was added.
bool add_container(Node* holder, const std::string& name, const std::vector<int>& index) {
  if (!g_container_provider) return false;
  char uuid[37] = {};
  std::vector<RgContainerVolume> vols(kMaxContainerVolumes);
  const int n =
      g_container_provider->volumes(name.c_str(), uuid, vols.data(), kMaxContainerVolumes);
  if (n < 0) return false;
  auto cprops = dict();
  uuid[36] = 0;
  set_string(cprops.get(), "UUID", uuid);
  std::vector<int> cindex = index;
  cindex.push_back(0);
  auto c =
      media_node("TavixVelkContainer", {"TavixVelkContainer", "RgPartitionScheme", "RgService"},
                 "TavixVelkContainer", cprops, holder, cindex);
  for (int i = 0; i < n && i < kMaxContainerVolumes; i++) {
    const RgContainerVolume& v = vols[static_cast<size_t>(i)];
    const std::string bsd = name + "s" + std::to_string(v.slot + 1);
    auto vp = dict();
    set_string(vp.get(), "BSD Name", bsd);
    set_string(vp.get(), "UUID", std::string(v.uuid, strnlen(v.uuid, 36)));
    // A volume is a leaf: nothing is published below it.
    YkDictionarySetValue(const_cast<YkMutableDictionaryRef>(vp.get()), yk::str("Leaf").get(),
                         kYkBooleanTrue);
    const int role = v.role;
    YkNumberRef num = YkNumberCreate(nullptr, kYkNumberSInt32Type, &role);
    YkStringRef rk = YkStringCreateWithCString(nullptr, "Role", kYkStringEncodingUTF8);
    YkDictionarySetValue(const_cast<YkMutableDictionaryRef>(vp.get()), rk, num);
    YkRelease(rk);
    YkRelease(num);
    std::vector<int> vindex = cindex;
    vindex.push_back(static_cast<int>(v.slot + 1));
    auto vol = media_node("TavixVelkVolume",
                          {"TavixVelkVolume", "TavixVELKVolume", "RgMedia", "RgService"},
                          std::string(v.name, strnlen(v.name, sizeof v.name)), vp, c.get(), vindex);
    vol->location = std::to_string(v.slot + 1);
    vol->has_location = true;
    c->children.push_back(std::move(vol));
  }
  holder->children.push_back(std::move(c));
  return true;
}

// The view of a volume-manager medium that a driver presents on a whole disk without a map
// (the Vomo view, "Content Hint" "Vomo_Media"): the driver's service (class "Vomo"), the
// view's media entry below it, its GUID partition scheme and one leaf media entry per
// partition, named by its "Partition Name". True when one was added.
bool add_vomo_view(Node* whole, const std::string& name, int disk) {
  yk::Ref<YkDictionaryRef> vp;
  const std::string view = name + "s1";
  if (media::CopyMediaProperties(view, &vp) != 0 ||
      yk::utf8(yk::get_string(vp.get(), "Content Hint")) != "Vomo_Media")
    return false;
  const int base = kMediaIndexBase - disk;
  auto drv = media_node("Vomo", {"Vomo", "RgService"}, "Vomo", nullptr, whole, {base, 1});
  auto vm = media_node("RgMedia", {"RgMedia", "RgService"}, "Vomo", vp, drv.get(), {base, 1, 0});
  auto scheme = media_node("RgGUIDPartitionScheme",
                           {"RgGUIDPartitionScheme", "RgPartitionScheme", "RgService"},
                           "RgGUIDPartitionScheme", nullptr, vm.get(), {base, 1, 0, 0});
  for (int k = 1; k <= 8; k++) {
    yk::Ref<YkDictionaryRef> pp;
    const std::string pname = view + "s" + std::to_string(k);
    if (media::CopyMediaProperties(pname, &pp) != 0) break;
    std::string label = yk::utf8(yk::get_string(pp.get(), "Partition Name"));
    auto part = media_node("RgMedia", {"RgMedia", "RgService"}, label.empty() ? pname : label, pp,
                           scheme.get(), {base, 1, 0, 0, k});
    part->location = std::to_string(k);
    part->has_location = true;
    scheme->children.push_back(std::move(part));
  }
  vm->children.push_back(std::move(scheme));
  drv->children.push_back(std::move(vm));
  whole->children.push_back(std::move(drv));
  return true;
}

}  // namespace

bool add_media_entries(Tree* t) {
  if (!orv_sysroot()) return false;  // never the host's own devices
  std::set<std::string> described;
  std::vector<const Node*> all;
  walk(*t, &all);
  for (const Node* n : all)
    if (YkStringRef s = yk::get_string(n->properties.get(), "BSD Name"))
      described.insert(yk::utf8(s));
  std::string dev = orv::path("/dev");
  DIR* d = opendir(dev.c_str());
  if (!d) return false;
  std::vector<int> disks;
  while (struct dirent* e = readdir(d)) {
    int disk = 0, slice = 0;
    std::string name = e->d_name;
    if (name.compare(0, 4, "disk") == 0 && media::XwBSDSlice(name, &disk, &slice) == 1 &&
        name == "disk" + std::to_string(disk) && !described.count(name) &&
        disks.size() < size_t(kMaxDisks))
      disks.push_back(disk);
  }
  closedir(d);
  std::sort(disks.begin(), disks.end());
  bool any = false;
  for (int disk : disks) {
    std::string name = "disk" + std::to_string(disk);
    yk::Ref<YkDictionaryRef> props;
    if (media::CopyMediaProperties(name, &props) != 0) continue;
    auto whole = media_node("RgMedia", {"RgMedia", "RgService"}, name, props, nullptr,
                            {kMediaIndexBase - disk});
    std::string cls = yk::utf8(yk::get_string(props.get(), "Scheme Class"));
    if (!cls.empty()) {
      auto scheme = media_node(cls, {cls, "RgPartitionScheme", "RgService"}, cls, nullptr,
                               whole.get(), {kMediaIndexBase - disk, 0});
      for (int slice = 1; slice <= 256; slice++) {
        yk::Ref<YkDictionaryRef> pp;
        std::string pname = name + "s" + std::to_string(slice);
        if (media::CopyMediaProperties(pname, &pp) != 0) break;
        // A partition's registry name is its name in the map, as the storage probe expects.
        std::string label = yk::utf8(yk::get_string(pp.get(), "Partition Name"));
        auto part = media_node("RgMedia", {"RgMedia", "RgService"}, label.empty() ? pname : label,
                               pp, scheme.get(), {kMediaIndexBase - disk, 0, slice});
        part->location = std::to_string(slice);
        part->has_location = true;
        if (add_container(part.get(), pname, {kMediaIndexBase - disk, 0, slice}))
          YkDictionarySetValue(const_cast<YkMutableDictionaryRef>(part->properties.get()),
                               yk::str("Leaf").get(), kYkBooleanFalse);
        scheme->children.push_back(std::move(part));
      }
      whole->children.push_back(std::move(scheme));
    } else if (!add_vomo_view(whole.get(), name, disk)) {
      add_container(whole.get(), name, {kMediaIndexBase - disk});
    }
    t->top.push_back(std::move(whole));
    any = true;
  }
  return any;
}

}  // namespace orv::registry

extern "C" void RgRegistryRegisterContainerProvider(const RgContainerProvider* provider) {
  orv::registry::g_container_provider = provider;
}
