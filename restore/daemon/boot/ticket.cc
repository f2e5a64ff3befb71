#include "restore/daemon/boot/ticket.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/der/der.h"
#include "platform/plist/yk_ref.h"
#include "platform/registry/registry.h"
#include "platform/vessa/vessa.h"
#include "restore/daemon/base/error.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/boot/ordl.h"

using orv::yk::adopt;

namespace {

YkDataRef g_ticket = nullptr;
bool g_is_ordl = false;

constexpr size_t kPathMax = 1024;
constexpr size_t kHexShownMax = 63;
constexpr size_t kOrdlItemMax = 32;

void Error(YkErrorRef* error, YkIndex code, const char* format, const char* func,
           const char* arg = nullptr) {
  tolvar_create_error_yk_cstring(error, kYkErrorDomainTolvar, code, nullptr, format, func, arg);
}

std::string Hex(const uint8_t* p, size_t n) {
  if (p == nullptr || n > kHexShownMax) return "";
  std::string s;
  char b[3];
  for (size_t i = 0; i < n; ++i) {
    snprintf(b, sizeof b, "%02X", p[i]);
    s += b;
  }
  return s;
}

bool IsData(YkTypeRef v) { return v != nullptr && YkGetTypeID(v) == YkDataGetTypeID(); }

// Decodes the accepted ticket as a manifest into img; logs with the caller's name.
bool DecodeTicket(const char* func, VessaImage* img) {
  if (g_ticket == nullptr) {
    tolvar_log_msg("%s: no ticket\n", func);
    return false;
  }
  memset(img, 0, sizeof *img);
  if (VessaDecodeInitManifest(YkDataGetBytePtr(g_ticket),
                              static_cast<size_t>(YkDataGetLength(g_ticket)), img) != 0) {
    tolvar_log_msg("%s: failed to parse Sigpass as Vessa manifest\n", func);
    return false;
  }
  return true;
}

// The older form: a DER item whose content is SEQUENCE, SET (kept whole), OCTET STRING, [1].
struct OrdlTicketItems {
  DERItem header, set, signature, certs;
};

const DERItemSpec kOrdlTicketSpec[] = {
    {offsetof(OrdlTicketItems, header), DER_TAG_CONSTR_SEQUENCE, 0},
    {offsetof(OrdlTicketItems, set), DER_TAG_CONSTR_SET, DER_SPEC_KEEP_ENCODING},
    {offsetof(OrdlTicketItems, signature), DER_TAG_OCTET_STRING, 0},
    {offsetof(OrdlTicketItems, certs), DER_TAG_CONTEXT_CONSTRUCTED(1), 0},
};

}  // namespace

namespace tolvar {
void ResetTicketForTest() {
  if (g_ticket != nullptr) YkRelease(g_ticket);
  g_ticket = nullptr;
  g_is_ordl = false;
}
}  // namespace tolvar

extern "C" {

bool tolvar_ticket_update(void* /*unused*/, tolvar_ticket_copy_callback_t copy_ticket,
                          void* context, YkErrorRef* error) {
  static const char kFunc[] = "tolvar_ticket_update";
  tolvar_log_msg("entering %s\n", kFunc);
  if (g_ticket != nullptr) {
    Error(error, 7, "%s: attempt to update ticket more than once", kFunc);
    return false;
  }
  auto ticket =
      adopt(copy_ticket == nullptr ? nullptr : static_cast<YkTypeRef>(copy_ticket(context)));
  if (!ticket) {
    Error(error, 8, "%s: no ticket available", kFunc);
    return false;
  }
  if (!IsData(ticket.get())) {
    Error(error, 3, "%s: root ticket type mismatch", kFunc);
    return false;
  }
  rg_registry_entry_t chosen =
      RgRegistryEntryFromPath(kRgMasterPortDefault, "RgDeviceTree:/chosen");
  if (chosen == Rg_OBJECT_NULL) {
    tolvar_create_error_yk_cstring(error, kYkErrorDomainMach, static_cast<YkIndex>(0xE0000001),
                                   nullptr, "%s: uanble to find chosen node", kFunc);
    return false;
  }
  auto prop = [&](const char* key) {
    return adopt(
        RgRegistryEntryCreateYkProperty(chosen, YkStringMakeConstant(key), kYkAllocatorDefault, 0));
  };
  bool ok = false;
  do {
    const char* hash_key = "boot-manifest-hash";
    bool older = false;
    if (prop("vessa-supported")) {
      tolvar_log_msg("looking up boot manifest hash\n");
    } else {
      tolvar_log_msg("looking up root ticket hash\n");
      hash_key = "root-ticket-hash";
      older = true;
    }
    const uint8_t* bytes = YkDataGetBytePtr(static_cast<YkDataRef>(ticket.get()));
    const size_t length =
        static_cast<size_t>(YkDataGetLength(static_cast<YkDataRef>(ticket.get())));
    uint8_t digest[SHA384_DIGEST_LENGTH];
    size_t digest_length = SHA_DIGEST_LENGTH;
    auto method = prop("crypto-hash-method");
    const uint8_t* m =
        IsData(method.get()) ? YkDataGetBytePtr(static_cast<YkDataRef>(method.get())) : nullptr;
    const YkIndex mlen =
        IsData(method.get()) ? YkDataGetLength(static_cast<YkDataRef>(method.get())) : 0;
    if (!method) {
      tolvar_log_msg("crypto-hash-method not found, defaulting to SHA1\n");
    } else if (m != nullptr && mlen >= 4 && memcmp(m, "sha1", 4) == 0) {
      tolvar_log_msg("crypto-hash-method found. Using SHA1\n");
    } else if (m != nullptr && mlen >= 8 && memcmp(m, "sha2-384", 8) == 0) {
      tolvar_log_msg("crypto-hash-method found. Using SHA2-384\n");
      digest_length = SHA384_DIGEST_LENGTH;
    } else {
      auto text = adopt(YkStringCreateWithFormat(
          kYkAllocatorDefault, nullptr, YKSTR("vessaCryptoHashMethodData not recognized: %@"),
          method.get()));
      char buf[128];
      if (text && YkStringGetCString(text.get(), buf, sizeof buf, kYkStringEncodingUTF8)) {
        tolvar_log_msg("%s\n", buf);
        Error(error, 4, "%s: %s", kFunc, buf);
      } else {
        Error(error, 4,
              "%s: vessaCryptoHashMethodData not recognized (unable to convert to c string)",
              kFunc);
      }
      break;
    }
    if (digest_length == SHA384_DIGEST_LENGTH) {
      SHA384(bytes, length, digest);
    } else {
      SHA1(bytes, length, digest);
    }
    auto expected = prop(hash_key);
    if (!expected) {
      Error(error, 3, "%s: missing root ticket hash", kFunc);
      break;
    }
    if (!IsData(expected.get())) {
      tolvar_log_msg("device tree ticket-hash type mismatch: %s\n", "not data");
      Error(error, 3, "%s: device tree ticket-hash type mismatch: %s", kFunc, "not data");
      break;
    }
    auto want = static_cast<YkDataRef>(expected.get());
    const size_t want_length = static_cast<size_t>(YkDataGetLength(want));
    tolvar_log_msg("device tree ticket_hash: %s\n",
                   Hex(YkDataGetBytePtr(want), want_length).c_str());
    tolvar_log_msg("computed ticket_hash   : %s\n", Hex(digest, digest_length).c_str());
    if (want_length != digest_length) {
      Error(error, 3, "%s: root ticket hash of unexpected length", kFunc);
      break;
    }
    if (memcmp(YkDataGetBytePtr(want), digest, digest_length) != 0) {
      Error(error, 3, "%s: invalid ticket", kFunc);
      break;
    }
    tolvar_log_msg("received valid ticket (%lu bytes)\n", static_cast<unsigned long>(length));
    g_is_ordl = older;
    g_ticket = static_cast<YkDataRef>(YkRetain(ticket.get()));
    ok = true;
  } while (false);
  RgObjectRelease(chosen);
  return ok;
}

bool tolvar_ticket_write(const char* root, YkErrorRef* error) {
  static const char kFunc[] = "tolvar_ticket_write";
  tolvar_log_msg("entering %s\n", kFunc);
  if (g_ticket == nullptr) return true;
  char dir[kPathMax];
  if (root == nullptr || snprintf(dir, sizeof dir, "%s/System/Library/Caches/", root) >=
                             static_cast<int>(sizeof dir)) {
    Error(error, 7, "%s: failed to open file for writing", kFunc);
    return false;
  }
  struct stat st;
  if (stat(orv::path(dir).c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    tolvar_log_msg("%s does not exist, skipping ticket installation\n", dir);
    return true;
  }
  std::string file = std::string(dir) + "sigpass.der";
  if (file.size() >= kPathMax) {
    Error(error, 7, "%s: failed to open file for writing", kFunc);
    return false;
  }
  int fd = orv_open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) {
    tolvar_log_msg("open error: %s\n", strerror(errno));
    Error(error, 7, "%s: failed to open file for writing", kFunc);
    return false;
  }
  tolvar_log_msg("writing ticket to %s\n", file.c_str());
  const uint8_t* p = YkDataGetBytePtr(g_ticket);
  size_t left = static_cast<size_t>(YkDataGetLength(g_ticket));
  bool ok = true;
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      tolvar_log_msg("write error: %s\n", strerror(errno));
      Error(error, 7, "%s: failed to write ticket", kFunc);
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  close(fd);
  return ok;
}

YkDataRef tolvar_ticket_copy(void) {
  return g_ticket == nullptr ? nullptr : static_cast<YkDataRef>(YkRetain(g_ticket));
}

bool tolvar_ticket_is_Ordl(void) { return g_is_ordl; }

bool tolvar_ticket_has_boolean_entitlement(uint32_t code) {
  VessaImage img;
  if (!DecodeTicket("tolvar_ticket_has_boolean_entitlement", &img)) return false;
  bool value = false;
  if (VessaDecodeGetBooleanFromSection(&img, 0, code, &value) != 0) return false;
  return value;
}

YkDataRef tolvar_ticket_copy_data_object_property(uint64_t object_tag, uint64_t property_tag) {
  static const char kFunc[] = "tolvar_ticket_copy_data_object_property";
  VessaImage img;
  if (!DecodeTicket(kFunc, &img)) return nullptr;
  const uint8_t* data = nullptr;
  size_t length = 0;
  if (VessaDecodeGetObjectPropertyData(&img, object_tag, property_tag, &data, &length) != 0) {
    tolvar_log_msg("%s: failed to get data property from Vessa manifest\n", kFunc);
    return nullptr;
  }
  YkDataRef out = YkDataCreate(kYkAllocatorDefault, data, static_cast<YkIndex>(length));
  if (out == nullptr) tolvar_log_msg("%s: failed to allocated digest data\n", kFunc);
  return out;
}

YkDataRef tolvar_ticket_Ordl_copy_data(uint32_t code) {
  if (g_ticket == nullptr) return nullptr;
  DERItem whole = {const_cast<uint8_t*>(YkDataGetBytePtr(g_ticket)),
                   static_cast<DERSize>(YkDataGetLength(g_ticket))};
  DERDecodedItem top;
  OrdlTicketItems items;
  if (DERDecodeItem(&whole, &top) != 0 ||
      DERParseSequenceContent(&top.content, 4, kOrdlTicketSpec, &items, sizeof items) != 0) {
    tolvar_log_msg("malformed ticket\n");
    return nullptr;
  }
  DERTag tag = 0;
  DERSequence seq;
  int r = DERDecodeSeqInit(&items.set, &tag, &seq);
  if (r != 0) {
    tolvar_log_msg("can't parse top-level container\n");
    tolvar_log_msg("_SigpassCopyTagData failed %d\n", r);
    return nullptr;
  }
  const DERTag want = DER_TAG_CONTEXT_SPECIFIC | code;
  DERDecodedItem item;
  // Every element takes at least two bytes of the 32-bit content: the walk is bounded.
  for (;;) {
    r = DERDecodeSeqNext(&seq, &item);
    if (r != 0) break;
    if (item.tag != want) continue;
    if (item.content.length > kOrdlItemMax) {
      tolvar_log_msg("item data length (%zd) is larger than provided buffer length (%d)\n",
                     static_cast<ssize_t>(item.content.length), static_cast<int>(kOrdlItemMax));
      return nullptr;
    }
    YkDataRef out = YkDataCreate(kYkAllocatorDefault, item.content.data, item.content.length);
    if (out == nullptr) tolvar_log_msg("failed to allocate propertyData\n");
    return out;
  }
  tolvar_log_msg("_SigpassCopyTagData failed %d\n", r);
  return nullptr;
}

bool tolvar_ticket_create_Ordl(YkDataRef* data, YkErrorRef* error) {
  static const char kFunc[] = "tolvar_ticket_create_Ordl";
  if (data != nullptr) *data = nullptr;
  if (g_ticket == nullptr || !g_is_ordl) return true;
  tolvar_ordl_image_t* img = nullptr;
  if (ordl_create(&img, 0, ORDL_CODE('S', 'C', 'A', 'B')) != 0) {
    Error(error, 6, "%s: unable to create ordl ticket", kFunc);
    tolvar_log_msg("failed to create ordl\n");
    return false;
  }
  bool ok = false;
  const uint8_t* buffer = nullptr;
  size_t length = 0;
  if (ordl_add_tag(img, ORDL_CODE('D', 'A', 'T', 'A'), YkDataGetBytePtr(g_ticket),
                   static_cast<size_t>(YkDataGetLength(g_ticket)), 32) != 0) {
    tolvar_log_msg("failed to create data tag for ticket");
  } else if (ordl_finalize(img, &buffer, &length, 0, 0) != 0) {
    Error(error, 6, "%s: unable to create YkData for ordl ticket", kFunc);
    tolvar_log_msg("could not finalize ticket ordl");
  } else {
    YkDataRef out = YkDataCreate(kYkAllocatorDefault, buffer, static_cast<YkIndex>(length));
    if (out == nullptr) {
      Error(error, 6, "%s: unable to create YkData for ordl ticket", kFunc);
    } else if (data != nullptr) {
      *data = out;
      ok = true;
    } else {
      YkRelease(out);
      ok = true;
    }
  }
  ordl_free(&img);
  return ok;
}

}  // extern "C"
