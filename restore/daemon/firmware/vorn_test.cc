// The boot-image writer on each storage kind of a simulated device: what lands in the
// storage nodes, the registry and the kernel switches, read back with our signed-image
// decoder; the co-processor image; the errors of bad host data; write_data_to_fd's chunks.
#include "restore/daemon/firmware/vorn.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/plist/yk_plist.h"
#include "platform/plist/yk_ref.h"
#include "platform/system/system.h"
#include "platform/vessa/vessa.h"
#include "restore/daemon/base/error.h"
#include "restore/daemon/base/registry_util.h"
#include "restore/daemon/boot/ordl.h"
#include "restore/daemon/boot/ticket.h"
#include "restore/daemon/checkpoint/checkpoint_test_util.h"

// Devices are described with designated initialisers that leave the other fields default.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;
using orv::yk::adopt;
using orv::yk::Ref;

// --- signed images -------------------------------------------------------------------
Bytes tlv(uint8_t tag, const Bytes& content) {
  Bytes out{tag};
  size_t n = content.size();
  if (n < 0x80) {
    out.push_back(static_cast<uint8_t>(n));
  } else if (n < 0x100) {
    out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
  } else {
    out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
  }
  out.insert(out.end(), content.begin(), content.end());
  return out;
}
Bytes ia5(const std::string& s) { return tlv(0x16, Bytes(s.begin(), s.end())); }
Bytes vessa(const std::string& type, size_t n) {
  Bytes data(n, static_cast<uint8_t>(type[0]));
  Bytes pl = tlv(0x30, [&] {
    Bytes c = ia5("VSXP");
    for (const Bytes& b : {ia5(type), ia5("1"), tlv(0x04, data)})
      c.insert(c.end(), b.begin(), b.end());
    return c;
  }());
  Bytes c = ia5("VSSA");
  c.insert(c.end(), pl.begin(), pl.end());
  return tlv(0x30, c);
}
// A signed image of exactly `total` bytes (at least 40).
Bytes vessa_sized(const std::string& type, size_t total) {
  for (size_t n = total; n-- > 0;)
    if (vessa(type, n).size() == total) return vessa(type, n);
  ADD_FAILURE() << "no image of " << total << " bytes";
  return {};
}

Ref<YkDataRef> data_of(const Bytes& b) {
  return adopt(YkDataCreate(kYkAllocatorDefault, b.data(), static_cast<YkIndex>(b.size())));
}
Ref<YkMutableDictionaryRef> dict() {
  return adopt(YkDictionaryCreateMutable(kYkAllocatorDefault, 0, &kYkTypeDictionaryKeyCallBacks,
                                         &kYkTypeDictionaryValueCallBacks));
}
Ref<YkMutableArrayRef> array() {
  return adopt(YkArrayCreateMutable(kYkAllocatorDefault, 0, &kYkTypeArrayCallBacks));
}
void set(YkMutableDictionaryRef d, const char* k, YkTypeRef v) {
  YkDictionarySetValue(d, orv::yk::str(k).get(), v);
}

// The images stored one after another in a node: each decodes as a container; returns them
// and the bytes after the last one.
struct Walk {
  std::vector<Bytes> images;
  Bytes rest;
};
Walk walk(const Bytes& node, size_t count) {
  Walk w;
  size_t at = 0;
  for (size_t i = 0; i < count; i++) {
    size_t len = 0;
    if (VessaDecodeParseLengthFromBuffer(node.data() + at, node.size() - at, &len) != 0) break;
    w.images.emplace_back(node.begin() + at, node.begin() + at + len);
    at += len;
  }
  w.rest.assign(node.begin() + at, node.end());
  return w;
}
constexpr DERTag kBNCN = 0xE000000000000000ull | VESSA_CODE('B', 'N', 'C', 'N');
Bytes nonce_of(const Bytes& image) {
  VessaImage v{};
  if (VessaDecodeInit(image.data(), image.size(), &v) != 0) return {0xEE};
  const uint8_t* p = nullptr;
  size_t n = 0;
  if (VessaDecodeGetRestoreInfoData(&v, kBNCN, &p, &n) != 0) return {};
  return Bytes(p, p + n);
}
Bytes payload_of(const Bytes& image) {
  VessaImage v{};
  if (VessaDecodeInit(image.data(), image.size(), &v) != 0) return {};
  return Bytes(v.payload.data.data, v.payload.data.data + v.payload.data.length);
}

// --- Ordl images ---------------------------------------------------------------------
Bytes ordl(uint32_t type, const Bytes& payload) {
  tolvar_ordl_image_t* img = nullptr;
  EXPECT_EQ(ordl_create(&img, 0, type), 0);
  EXPECT_EQ(ordl_add_tag(img, ORDL_CODE('D', 'A', 'T', 'A'), payload.data(), payload.size(), 0), 0);
  const uint8_t* buf = nullptr;
  size_t len = 0;
  EXPECT_EQ(ordl_finalize(img, &buf, &len, 0, 0), 0);
  Bytes out(buf, buf + len);
  ordl_free(&img);
  return out;
}

// --- the host's side -----------------------------------------------------------------
struct Host {
  Ref<YkDataRef> brum;
  Ref<YkTypeRef> images;
  Ref<YkDataRef> ossel;
  int ossel_asked = 0;
  std::vector<int> progress;
};
YkDataRef copy_brum(void* c) {
  return static_cast<YkDataRef>(YkRetain(static_cast<Host*>(c)->brum.get()));
}
YkTypeRef copy_images(void* c) { return YkRetain(static_cast<Host*>(c)->images.get()); }
YkDataRef copy_ossel(void* c) {
  auto* h = static_cast<Host*>(c);
  h->ossel_asked++;
  return static_cast<YkDataRef>(YkRetain(h->ossel.get()));
}
void progress(uint32_t kind, int32_t percent, void* c) {
  if (kind == TOLVAR_FW_PROGRESS_BOOT_IMAGES) static_cast<Host*>(c)->progress.push_back(percent);
}
const tolvar_firmware_update_callbacks_t kCallbacks = {
    nullptr, progress, copy_brum, copy_images, nullptr, nullptr, copy_ossel, nullptr, nullptr};

const Bytes kNonce = {0x4e, 0x6f, 0x6e, 0x63, 0x65, 0x21, 0x00, 0x07};

// --- the device ----------------------------------------------------------------------
struct DeviceLayout {
  std::vector<std::string> storage;  // classes of storage entries
  bool nonce = true;
  bool dual = false;
  bool ossel = false;
  Bytes ticket_hash;       // "root-ticket-hash" of the chosen node (older Ordl devices)
  int64_t set_result = 0;  // every property set on the storage entries fails with this
  bool switches = true;    // sysctl.plist names the storage processor's switches
  bool nodes = true;       // the storage nodes exist
};

class VornTest : public ckpt_test::CheckpointTest {
 protected:
  void SetUp() override {
    CheckpointTest::SetUp();
    tolvar::ResetTicketForTest();
    setenv("ORVANE_DEVICE_WAIT_LIMIT", "1", 1);
    fs::create_directories(root_ / "dev");
  }
  void TearDown() override {
    YkRelease(error_);
    unsetenv("ORVANE_DEVICE_WAIT_LIMIT");
    tolvar::ResetTicketForTest();
    CheckpointTest::TearDown();
  }

  static Ref<YkMutableDictionaryRef> entry(const char* cls, const char* name,
                                           YkDictionaryRef props = nullptr,
                                           YkArrayRef children = nullptr) {
    auto e = dict();
    set(e.get(), "class", orv::yk::str(cls).get());
    set(e.get(), "name", orv::yk::str(name).get());
    if (props) set(e.get(), "properties", props);
    if (children) set(e.get(), "children", children);
    return e;
  }

  void Device(const DeviceLayout& layout) {
    auto chosen_props = dict();
    if (layout.nonce) set(chosen_props.get(), "boot-nonce", data_of(kNonce).get());
    if (!layout.ticket_hash.empty())
      set(chosen_props.get(), "root-ticket-hash", data_of(layout.ticket_hash).get());
    auto dt_children = array();
    YkArrayAppendValue(dt_children.get(), entry("RgDTNVRAM", "options").get());
    YkArrayAppendValue(dt_children.get(), entry("RgService", "chosen", chosen_props.get()).get());
    auto defaults_props = dict();
    if (layout.dual) set(defaults_props.get(), "dual-spi-nand", data_of({1, 0, 0, 0}).get());
    YkArrayAppendValue(dt_children.get(),
                       entry("RgService", "defaults", defaults_props.get()).get());
    auto entries = array();
    YkArrayAppendValue(
        entries.get(),
        entry("RgPlatformExpertDevice", "device-tree", nullptr, dt_children.get()).get());
    for (const std::string& cls : layout.storage) {
      auto e = entry(cls.c_str(), cls.c_str());
      if (layout.set_result) {
        auto code = adopt(YkNumberCreateInt64(layout.set_result));
        set(e.get(), "set-result", code.get());
      }
      YkArrayAppendValue(entries.get(), e.get());
    }
    if (layout.ossel) YkArrayAppendValue(entries.get(), entry("TavixOSSELManager", "ossel").get());
    auto resources = array();
    YkArrayAppendValue(resources.get(), YKSTR("RgNVRAM"));
    auto top = dict();
    set(top.get(), "entries", entries.get());
    set(top.get(), "resources", resources.get());
    auto xml = adopt(YkPropertyListCreateXMLData(kYkAllocatorDefault, top.get()));
    Write("registry.plist", std::string(reinterpret_cast<const char*>(YkDataGetBytePtr(xml.get())),
                                        static_cast<size_t>(YkDataGetLength(xml.get()))));
    Write("sysctl.plist",
          layout.switches ? "<plist version=\"1.0\"><dict><key>debug.VSKFW</key><integer>0"
                            "</integer><key>debug.VSKBrum</key><integer>0</integer></dict></plist>"
                          : "<plist version=\"1.0\"><dict/></plist>");
    fs::remove(root_ / "dev/disk1");
    fs::remove(root_ / "dev/disk2");
    if (layout.nodes) {
      Write("dev/disk1", "");
      Write("dev/disk2", "");
    }
  }

  Bytes Node(const std::string& rel) {
    std::string s = Read(rel);
    return Bytes(s.begin(), s.end());
  }
  // A property of a top-level registry entry, read back from the file.
  Ref<YkTypeRef> Property(const char* cls, const char* key) {
    tolvar::RgHolder s(tolvar::FindServiceByClass(cls));
    if (!s) return {};
    return tolvar::CopyProperty(s.get(), key);
  }
  static int Switch(const char* name) {
    int32_t v = -1;
    size_t n = sizeof v;
    return orv_sysctlbyname(name, &v, &n, nullptr, 0) == 0 ? v : -2;
  }
  bool Run(YkDictionaryRef options = nullptr) {
    YkRelease(error_);
    error_ = nullptr;
    return update_Vorn(options, &kCallbacks, &host_, &error_);
  }
  int Code() const { return error_ ? static_cast<int>(YkErrorGetCode(error_)) : 0; }
  std::string Text() const { return error_ ? orv::yk::describe(error_) : ""; }

  Host host_;
  YkErrorRef error_ = nullptr;
};

TEST_F(VornTest, NVMeHoldsEveryImageReencodedThenEndOfContents) {
  Device({.storage = {"TavixEmbeddedNVMeController"}});
  host_.brum = data_of(vessa("illb", 300));
  auto images = array();
  for (const char* t : {"ibot", "dtre", "logo"})
    YkArrayAppendValue(images.get(), data_of(vessa(t, 100)).get());
  host_.images = Ref<YkTypeRef>::retain(images.get());
  ASSERT_TRUE(Run()) << Text();
  Walk w = walk(Node("dev/disk1"), 4);
  ASSERT_EQ(w.images.size(), 4u);
  const char* types[] = {"illb", "ibot", "dtre", "logo"};
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(nonce_of(w.images[i]), kNonce) << i;
    EXPECT_EQ(payload_of(w.images[i]),
              Bytes(i == 0 ? 300 : 100, static_cast<uint8_t>(types[i][0])));
  }
  EXPECT_EQ(w.rest, (Bytes{0, 0}));
  EXPECT_EQ(Property("TavixEmbeddedNVMeController", "fw-write-done").get(), kYkBooleanTrue);
  EXPECT_EQ(host_.progress, (std::vector<int>{0, 100}));
}

TEST_F(VornTest, NVMeWithoutNonceWritesTheImagesAsReceived) {
  Device({.storage = {"TavixEmbeddedNVMeController"}, .nonce = false});
  Bytes brum = vessa("illb", 50), other = {1, 2, 3, 4, 5};  // the second is no signed image
  host_.brum = data_of(brum);
  auto images = array();
  YkArrayAppendValue(images.get(), data_of(other).get());
  host_.images = Ref<YkTypeRef>::retain(images.get());
  ASSERT_TRUE(Run()) << Text();
  Bytes expect = brum;
  expect.insert(expect.end(), other.begin(), other.end());
  expect.insert(expect.end(), {0, 0});
  EXPECT_EQ(Node("dev/disk1"), expect);
  EXPECT_TRUE(Logged("can't find boot-nonce in RgRegistry"));
}

// The storage processor: firmware images on disk1; the boot images (first stage, then the
// dictionary's "Vorn" and "Kandel") on disk2 padded after the end of contents so that
// received lengths + 2 + padding is a multiple of 4096.
TEST_F(VornTest, StorageProcessorPadding) {
  struct Row {
    size_t boot_total;
    size_t padding;
  } rows[] = {{4094, 4096}, {4000, 94}, {4096, 4094}, {5000, 4096 - 5002 % 4096}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.boot_total);
    Device({.storage = {"VSKStorage"}});
    size_t third = r.boot_total / 3;
    host_.brum = data_of(vessa_sized("illb", third));
    auto images = dict();
    set(images.get(), "Kandel", data_of(vessa_sized("krnl", third)).get());
    set(images.get(), "RestoreLogo", data_of(vessa("logo", 60)).get());
    set(images.get(), "Vorn", data_of(vessa_sized("ibot", r.boot_total - 2 * third)).get());
    host_.images = Ref<YkTypeRef>::retain(images.get());
    ASSERT_TRUE(Run()) << Text();
    Walk boot = walk(Node("dev/disk2"), 3);
    ASSERT_EQ(boot.images.size(), 3u);
    EXPECT_EQ(payload_of(boot.images[0])[0], 'i');
    EXPECT_EQ(payload_of(boot.images[1])[0], 'i');
    EXPECT_EQ(payload_of(boot.images[2])[0], 'k');
    for (const Bytes& b : boot.images) EXPECT_EQ(nonce_of(b), kNonce);
    ASSERT_EQ(boot.rest.size(), 2 + r.padding);
    EXPECT_EQ(boot.rest, Bytes(2 + r.padding, 0));
    Walk fw = walk(Node("dev/disk1"), 2);
    ASSERT_EQ(fw.images.size(), 1u);
    EXPECT_EQ(payload_of(fw.images[0])[0], 'l');
    EXPECT_EQ(fw.rest, (Bytes{0, 0}));
    EXPECT_EQ(Switch("debug.VSKFW"), 1);
    EXPECT_EQ(Switch("debug.VSKBrum"), 1);
  }
}

TEST_F(VornTest, StorageProcessorWithoutNonceFails) {
  Device({.storage = {"VSKStorage"}, .nonce = false});
  host_.brum = data_of(vessa("illb", 50));
  auto images = array();
  YkArrayAppendValue(images.get(), data_of(vessa("logo", 50)).get());
  host_.images = Ref<YkTypeRef>::retain(images.get());
  EXPECT_FALSE(Run());
  EXPECT_EQ(Code(), 3);
  EXPECT_NE(Text().find("can't find boot-nonce in RgRegistry"), std::string::npos) << Text();
  EXPECT_EQ(Node("dev/disk1"), Bytes{});
  EXPECT_EQ(Switch("debug.VSKFW"), 0);
}

// The older NOR: the first stage with selector 0, the ticket and the images with selector 1;
// a firmware image of the ticket's type is refused.
TEST_F(VornTest, OrdlNorWritesTicketAndRefusesTicketTypeElsewhere) {
  Bytes ticket = {'t', 'i', 'c', 'k', 'e', 't', 1, 2, 3};
  Bytes hash(20);
  SHA1(ticket.data(), ticket.size(), hash.data());
  Device({.storage = {"TavixOrdlNORAccess"}, .ticket_hash = hash});
  auto t = data_of(ticket);
  ASSERT_TRUE(tolvar_ticket_update(
      nullptr, [](void* c) { return static_cast<YkDataRef>(YkRetain(static_cast<YkDataRef>(c))); },
      const_cast<void*>(static_cast<const void*>(t.get())), nullptr));
  ASSERT_TRUE(tolvar_ticket_is_Ordl());
  Bytes brum = ordl(ORDL_CODE('i', 'l', 'l', 'b'), {1, 1});
  Bytes a = ordl(ORDL_CODE('i', 'b', 'o', 't'), {2, 2, 2});
  Bytes b = ordl(ORDL_CODE('d', 't', 'r', 'e'), {3});
  host_.brum = data_of(brum);
  auto images = array();
  YkArrayAppendValue(images.get(), data_of(a).get());
  YkArrayAppendValue(images.get(), data_of(b).get());
  host_.images = Ref<YkTypeRef>::retain(images.get());
  ASSERT_TRUE(Run()) << Text();
  EXPECT_EQ(Node("ordl-nor/boot.bin"), brum);
  std::string calls = Read("ordl-nor/calls.log");
  EXPECT_EQ(calls, "0 illb " + std::to_string(brum.size()) + "\n1 SCAB " +
                       std::to_string(Node("ordl-nor/firmware.bin").size() - a.size() - b.size()) +
                       "\n1 ibot " + std::to_string(a.size()) + "\n1 dtre " +
                       std::to_string(b.size()) + "\n");
  Bytes fw = Node("ordl-nor/firmware.bin");
  EXPECT_EQ(Bytes(fw.end() - static_cast<long>(a.size() + b.size()),
                  fw.end() - static_cast<long>(b.size())),
            a);
  // Two images after a ticket: 2 * 100 / 4 and 3 * 100 / 4.
  EXPECT_EQ(host_.progress, (std::vector<int>{0, 50, 75, 100}));

  // A "SCAB" among the firmware images.
  YkArrayAppendValue(images.get(), data_of(ordl(ORDL_CODE('S', 'C', 'A', 'B'), {9})).get());
  EXPECT_FALSE(Run());
  EXPECT_EQ(Code(), 1001);
  EXPECT_NE(Text().find("update_Vorn_ordl_NOR_access: error writing image"), std::string::npos)
      << Text();
  // Not an Ordl image at all.
  YkArrayRemoveAllValues(images.get());
  YkArrayAppendValue(images.get(), data_of({1, 2, 3}).get());
  EXPECT_FALSE(Run());
  EXPECT_EQ(Code(), 1001);
}

TEST_F(VornTest, WriteOrdlDataErrors) {
  Device({.storage = {"TavixOrdlNORAccess"}});
  tolvar::RgHolder s(tolvar::FindServiceByClass("TavixOrdlNORAccess"));
  rg_connect_t c = nullptr;
  ASSERT_EQ(RgServiceOpen(s.get(), RgTaskSelf(), 0, &c), kRgReturnSuccess);
  struct Row {
    Bytes data;
    bool ticket;
    const char* message;
  } rows[] = {
      {{1, 2, 3}, false, "write_ordl_data: Unable to read ordl object"},
      {ordl(ORDL_CODE('S', 'C', 'A', 'B'), {1}), false,
       "write_ordl_data: Unexpected imageType in Firmware"},
      {ordl(ORDL_CODE('c', 'e', 'r', 't'), {1}), false,
       "write_ordl_data: failed to read ordl type"},
  };
  for (const Row& r : rows) {
    YkErrorRef e = nullptr;
    EXPECT_FALSE(write_ordl_data(c, data_of(r.data).get(), false, r.ticket, &e));
    EXPECT_EQ(YkErrorGetCode(e), 3);
    EXPECT_EQ(orv::yk::describe(e).find(r.message) != std::string::npos, true)
        << orv::yk::describe(e);
    YkRelease(e);
  }
  YkErrorRef e = nullptr;
  EXPECT_TRUE(
      write_ordl_data(c, data_of(ordl(ORDL_CODE('S', 'C', 'A', 'B'), {1})).get(), false, true, &e));
  // The device refusing the write.
  Write("ordl-nor/fail", "");
  EXPECT_FALSE(write_ordl_data(c, data_of(ordl(ORDL_CODE('i', 'b', 'o', 't'), {1})).get(), false,
                               false, &e));
  EXPECT_EQ(YkErrorGetCode(e), kRgReturnError);
  YkRelease(e);
  RgServiceClose(c);
}

TEST_F(VornTest, SpiJoinsFirstStageAndVorn) {
  Device({.storage = {"TavixEmbeddedSimpleSPINORFlasherDriver"}});
  host_.brum = data_of(vessa("illb", 70));
  auto images = dict();
  set(images.get(), "Vorn", data_of(vessa("ibot", 90)).get());
  host_.images = Ref<YkTypeRef>::retain(images.get());
  ASSERT_TRUE(Run()) << Text();
  auto flash = Property("TavixEmbeddedSimpleSPINORFlasherDriver", "FLASH");
  ASSERT_NE(orv::yk::as_data(flash.get()), nullptr);
  const uint8_t* p = YkDataGetBytePtr(orv::yk::as_data(flash.get()));
  Walk w = walk(Bytes(p, p + YkDataGetLength(orv::yk::as_data(flash.get()))), 2);
  ASSERT_EQ(w.images.size(), 2u);
  EXPECT_EQ(payload_of(w.images[0]), Bytes(70, 'i'));
  EXPECT_EQ(payload_of(w.images[1]), Bytes(90, 'i'));
  EXPECT_EQ(nonce_of(w.images[1]), kNonce);
  EXPECT_TRUE(w.rest.empty());

  // An array has no "Vorn" entry.
  auto arr = array();
  YkArrayAppendValue(arr.get(), data_of(vessa("ibot", 9)).get());
  host_.images = Ref<YkTypeRef>::retain(arr.get());
  EXPECT_FALSE(Run());
  EXPECT_EQ(Code(), 1018);
  EXPECT_NE(Text().find("update_Vorn_SPI_storage: vorn_data is NULL"), std::string::npos) << Text();
}

// SPI NOR beside the second NVMe controller: the SPI part gets the first stage and "Vorn",
// the NVMe node the dictionary's other images, without the first stage.
TEST_F(VornTest, DualStorage) {
  for (const char* first : {"TavixEmbeddedSimpleSPINORFlasherDriver", "TavixVNR2NVMeController"}) {
    SCOPED_TRACE(first);
    std::string other = std::string(first) == "TavixVNR2NVMeController"
                            ? "TavixEmbeddedSimpleSPINORFlasherDriver"
                            : "TavixVNR2NVMeController";
    Device({.storage = {first, other}, .dual = true});
    host_.brum = data_of(vessa("illb", 70));
    auto images = dict();
    set(images.get(), "Vorn", data_of(vessa("ibot", 90)).get());
    set(images.get(), "Kandel", data_of(vessa("krnl", 40)).get());
    set(images.get(), "Brum", data_of(vessa("illb", 41)).get());
    host_.images = Ref<YkTypeRef>::retain(images.get());
    ASSERT_TRUE(Run()) << Text();
    EXPECT_NE(orv::yk::as_data(Property("TavixEmbeddedSimpleSPINORFlasherDriver", "FLASH").get()),
              nullptr);
    Walk w = walk(Node("dev/disk1"), 3);
    ASSERT_EQ(w.images.size(), 1u);
    EXPECT_EQ(payload_of(w.images[0]), Bytes(40, 'k'));
    EXPECT_EQ(w.rest, (Bytes{0, 0}));
    EXPECT_EQ(Property("TavixVNR2NVMeController", "fw-write-done").get(), kYkBooleanTrue);
  }
}

// A dictionary on the plain NVMe controller: first stage, "Vorn", "Kandel", then the other
// images in the dictionary's order; nothing handed over is left out.
TEST_F(VornTest, NVMeTakesTheWholeDictionaryInOrder) {
  Device({.storage = {"TavixEmbeddedNVMeController"}});
  host_.brum = data_of(vessa("illb", 10));
  auto images = dict();
  set(images.get(), "TavixLogo", data_of(vessa("logo", 11)).get());
  set(images.get(), "Kandel", data_of(vessa("krnl", 12)).get());
  set(images.get(), "DeviceTree", data_of(vessa("dtre", 13)).get());
  set(images.get(), "Vorn", data_of(vessa("ibot", 14)).get());
  host_.images = Ref<YkTypeRef>::retain(images.get());
  ASSERT_TRUE(Run()) << Text();
  std::vector<const void*> keys(4), values(4);
  YkDictionaryGetKeysAndValues(images.get(), keys.data(), values.data());
  std::vector<size_t> others;
  for (const void* v : values) {
    size_t n = payload_of(Bytes(YkDataGetBytePtr(static_cast<YkDataRef>(v)),
                                YkDataGetBytePtr(static_cast<YkDataRef>(v)) +
                                    YkDataGetLength(static_cast<YkDataRef>(v))))
                   .size();
    if (n == 11 || n == 13) others.push_back(n);
  }
  Walk w = walk(Node("dev/disk1"), 6);
  ASSERT_EQ(w.images.size(), 5u);
  std::vector<size_t> sizes;
  for (const Bytes& b : w.images) sizes.push_back(payload_of(b).size());
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 14, 12, others[0], others[1]}));
  EXPECT_EQ(w.rest, (Bytes{0, 0}));
}

// Storage that fails under the writer: each failure fails the step with its error and sets
// none of the completion marks.
TEST_F(VornTest, StorageFailures) {
  auto images = array();
  YkArrayAppendValue(images.get(), data_of(vessa("logo", 30)).get());
  struct Row {
    DeviceLayout layout;
    int code;
    const char* message;
  } rows[] = {
      {{.storage = {"TavixEmbeddedNVMeController"}, .set_result = int64_t(0xE00002C2)},
       int(0xE00002C2),
       "update_Vorn_NVMe_storage: failed to set fw-write-done property"},
      {{.storage = {"VSKStorage"}, .switches = false},
       2,
       "update_Vorn_VSK_storage: Error calling sysctlbyname('debug.VSKFW')"},
      {{.storage = {"VSKStorage"}, .nodes = false}, 60, "waiting for device '/dev/disk1'"},
      {{.storage = {"TavixEmbeddedSimpleSPINORFlasherDriver"}, .set_result = int64_t(0xE00002C2)},
       1014,
       "update_Vorn_SPI_storage: Drevan setProperties() failed: 0xe00002c2"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.message);
    Device(r.layout);
    host_.brum = data_of(vessa("illb", 30));
    if (r.code == 1014) {
      auto d = dict();
      set(d.get(), "Vorn", data_of(vessa("ibot", 30)).get());
      host_.images = Ref<YkTypeRef>::retain(d.get());
    } else {
      host_.images = Ref<YkTypeRef>::retain(images.get());
    }
    EXPECT_FALSE(Run());
    EXPECT_EQ(Code(), r.code);
    EXPECT_NE(Text().find(r.message), std::string::npos) << Text();
    EXPECT_EQ(Property(r.layout.storage[0].c_str(), "fw-write-done").get(), nullptr);
    EXPECT_EQ(host_.progress.back(), 0);
  }
}

TEST_F(VornTest, BadHostData) {
  Device({.storage = {"TavixEmbeddedNVMeController"}});
  auto good = array();
  YkArrayAppendValue(good.get(), data_of(vessa("ibot", 9)).get());
  auto mixed = array();
  YkArrayAppendValue(mixed.get(), data_of(vessa("ibot", 9)).get());
  YkArrayAppendValue(mixed.get(), YKSTR("not data"));
  auto empty = array();
  auto one = data_of({1});
  struct Row {
    YkTypeRef brum;
    YkTypeRef images;
    int code;
    const char* message;
  } rows[] = {
      {nullptr, good.get(), 3, "update_Vorn: request for Brum data returned NULL"},
      {YKSTR("x"), good.get(), 3, "update_Vorn: request for Brum data returned non-YkDataRef"},
      {one.get(), nullptr, 3, "update_Vorn: request for images data returned NULL"},
      {one.get(), YKSTR("x"), 3, "update_Vorn: request for images data returned non-YkArrayRef"},
      {one.get(), mixed.get(), 3, "update_Vorn: images array contains non-YkDataRef"},
      {one.get(), empty.get(), 3,
       "update_Vorn_NVMe_storage: Bad parameter: YkArrayGetCount(images) == 0"},
  };
  for (const Row& r : rows) {
    host_.brum = Ref<YkDataRef>::retain(static_cast<YkDataRef>(r.brum));
    host_.images = Ref<YkTypeRef>::retain(r.images);
    EXPECT_FALSE(Run()) << r.message;
    EXPECT_EQ(Code(), r.code) << r.message;
    EXPECT_NE(Text().find(r.message), std::string::npos) << Text();
  }
  EXPECT_EQ(Node("dev/disk1"), Bytes{});
}

// The co-processor image: written under the system root with its capacity in NVRAM; skipped
// by "OSSEL" = false; a failed write fails the step unless success is not required.
TEST_F(VornTest, CoprocessorImage) {
  Device({.storage = {"TavixEmbeddedNVMeController"}, .ossel = true});
  fs::create_directories(root_ / "mnt2/usr/standalone/firmware");
  host_.brum = data_of(vessa("illb", 20));
  auto images = array();
  YkArrayAppendValue(images.get(), data_of(vessa("ibot", 20)).get());
  host_.images = Ref<YkTypeRef>::retain(images.get());
  Bytes image = vessa("ossl", 5000);
  host_.ossel = data_of(image);
  auto options = dict();
  set(options.get(), "System Root", YKSTR("/mnt2"));
  auto capacity = adopt(YkNumberCreateInt64(8388608));
  set(options.get(), "TZ0RequiredCapacity", capacity.get());
  ASSERT_TRUE(Run(options.get())) << Text();
  EXPECT_EQ(Node("mnt2/usr/standalone/firmware/ossel-firmware.vessa"), image);
  EXPECT_EQ(Var("com.tavix.System.tz0-size"), "8388608");
  EXPECT_EQ(host_.ossel_asked, 1);

  set(options.get(), "OSSEL", kYkBooleanFalse);
  fs::remove(root_ / "mnt2/usr/standalone/firmware/ossel-firmware.vessa");
  ASSERT_TRUE(Run(options.get())) << Text();
  EXPECT_EQ(host_.ossel_asked, 1);
  EXPECT_FALSE(fs::exists(root_ / "mnt2/usr/standalone/firmware/ossel-firmware.vessa"));

  // No firmware directory in the new system: the write fails.
  YkDictionaryRemoveValue(options.get(), orv::yk::str("OSSEL").get());
  set(options.get(), "System Root", YKSTR("/mnt3"));
  EXPECT_FALSE(Run(options.get()));
  EXPECT_NE(Text().find("update_ossel: failed to open OSSEL firmware file for writing"),
            std::string::npos)
      << Text();
  set(options.get(), "OSSELUpdateRequiresSuccess", kYkBooleanFalse);
  EXPECT_TRUE(Run(options.get()));
  EXPECT_EQ(error_, nullptr);
}

TEST_F(VornTest, UpdateOsselOptions) {
  Device({});
  auto image = data_of({1, 2, 3});
  YkErrorRef e = nullptr;
  EXPECT_FALSE(update_ossel(nullptr, image.get(), &e));
  EXPECT_EQ(YkErrorGetCode(e), 2);
  EXPECT_NE(orv::yk::describe(e).find("update_ossel: no options (needed to find system root)"),
            std::string::npos);
  YkRelease(e);
  e = nullptr;
  EXPECT_FALSE(update_ossel(dict().get(), image.get(), &e));
  EXPECT_NE(orv::yk::describe(e).find("update_ossel: missing option to find system root"),
            std::string::npos);
  YkRelease(e);
  // Without a capacity nothing goes to NVRAM.
  fs::create_directories(root_ / "sys/usr/standalone/firmware");
  auto options = dict();
  set(options.get(), "System Root", YKSTR("/sys"));
  ClearCalls();
  e = nullptr;
  EXPECT_TRUE(update_ossel(options.get(), image.get(), &e));
  EXPECT_EQ(e, nullptr);
  EXPECT_TRUE(Calls().empty());
}

TEST(WriteDataToFd, ChunksAndErrors) {
  char path[] = "/tmp/write_data_test.XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  for (size_t length : {0, 1, 4095, 4096, 4097, 10000}) {
    for (size_t block : {1, 7, 4096, 0}) {
      Bytes data(length);
      for (size_t i = 0; i < length; i++) data[i] = static_cast<uint8_t>(i * 31 + length);
      ASSERT_EQ(ftruncate(fd, 0), 0);
      ASSERT_EQ(lseek(fd, 0, SEEK_SET), 0);
      YkErrorRef e = nullptr;
      ASSERT_TRUE(write_data_to_fd(fd, data_of(data).get(), &e, block)) << length << " " << block;
      Bytes back(length + 1);
      ASSERT_EQ(pread(fd, back.data(), back.size(), 0), static_cast<ssize_t>(length));
      back.resize(length);
      EXPECT_EQ(back, data) << length << " " << block;
    }
  }
  close(fd);
  YkErrorRef e = nullptr;
  EXPECT_FALSE(write_data_to_fd(-1, data_of({1}).get(), &e, 0));
  EXPECT_NE(orv::yk::describe(e).find("write_data_to_fd: Bad parameter: fd == -1"),
            std::string::npos);
  YkRelease(e);
  e = nullptr;
  EXPECT_FALSE(write_data_to_fd(0, nullptr, &e, 0));
  EXPECT_NE(orv::yk::describe(e).find("Bad parameter: data == NULL"), std::string::npos);
  YkRelease(e);
  // A read-only descriptor: the write fails with the system's error.
  int ro = open(path, O_RDONLY);
  e = nullptr;
  EXPECT_FALSE(write_data_to_fd(ro, data_of({1, 2}).get(), &e, 0));
  EXPECT_EQ(YkErrorGetDomain(e) == kYkErrorDomainPOSIX ||
                YkEqual(YkErrorGetDomain(e), kYkErrorDomainPOSIX),
            true);
  EXPECT_NE(orv::yk::describe(e).find("write_data_to_fd: Error writing to fd: err="),
            std::string::npos)
      << orv::yk::describe(e);
  YkRelease(e);
  close(ro);
  unlink(path);
}

}  // namespace
