// The record of the payload's extended attributes.
#include "update/plugin/support/payload_attrs.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

#include "platform/base/sysroot.h"
#include "platform/digest/digest.h"
#include "platform/fsattr/fsattr.h"
#include "update/archive/stream/pc_temp.h"
#include "update/plugin/support/suvel_log.h"

namespace suvel {

namespace {

// The largest attribute value compared (the value is read whole).
constexpr size_t kMaxAttributeValue = 16u << 20;

// Two lowercase digits per byte, high half first: 0x2f becomes "2f". Reading through an unsigned
// pointer keeps both indexes within 0 to 15 for bytes above 127. Encoded text holds neither spaces
// nor newlines, so the record can use both as separators whatever a path or name contains.
std::string Hex(const void* data, size_t n) {
  static const char digits[] = "0123456789abcdef";
  const uint8_t* p = static_cast<const uint8_t*>(data);
  std::string out;
  out.reserve(2 * n);
  for (size_t i = 0; i < n; i++) {
    out.push_back(digits[p[i] >> 4]);
    out.push_back(digits[p[i] & 15]);
  }
  return out;
}

// Takes only the lowercase digits Hex writes: 'c' gives 12, while 'C' or a space gives -1.
int Nibble(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reverses Hex: "2f" gives 2 * 16 + 15 = 47. Empty text succeeds with an empty result, so callers
// must check for that themselves. After a bad digit the output holds the bytes decoded so far.
bool Unhex(const std::string& text, std::string* out) {
  if (text.size() % 2) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    const int a = Nibble(text[i]), b = Nibble(text[i + 1]);
    if (a < 0 || b < 0) return false;
    out->push_back(static_cast<char>(a * 16 + b));
  }
  return true;
}

// A write may take only part of the data, so it goes on from where the last one stopped. A return
// of 0 counts as failure, as retrying it could loop forever.
bool WriteAll(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    const ssize_t n = write(fd, s.data() + done, s.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool Sha1(const void* data, size_t n, orv_patch::AttributeDigest* out) {
  orv_digest_ctx dg{};
  const bool ok = orv_digest_init(&dg, ORV_DIGEST_SHA1) == 0 &&
                  orv_digest_update(&dg, data, n) == 0 && orv_digest_final(&dg, out->data()) == 0;
  orv_digest_free(&dg);
  return ok;
}

}  // namespace

// Writes one line per attribute, "path name digest" in hex: path "usr" with name "a" starts
// "757372 61 ". Without attributes the file is empty, which reads back as a present record (1),
// not a missing one (0). The text goes to a temporary file that is synced and then renamed, so a
// failed write leaves an earlier record in place.
bool WritePayloadAttributes(const orv_patch::EntryAttributes& attrs, const char* path) {
  std::string text;
  for (const auto& [rel, list] : attrs)
    for (const auto& [name, digest] : list)
      text += Hex(rel.data(), rel.size()) + " " + Hex(name.data(), name.size()) + " " +
              Hex(digest.data(), digest.size()) + "\n";
  const std::string dev = path;
  // The temporary file sits in the target's directory, as rename cannot cross file systems. For
  // "/b" the directory part is empty and the added slash makes it the root.
  const size_t slash = dev.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : dev.substr(0, slash);
  const std::string temp =
      dir + "/" + pc_temp_name(slash == std::string::npos ? dev.c_str() : dev.c_str() + slash + 1);
  const int fd = orv_open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && WriteAll(fd, text) && fsync(fd) == 0;
  // Closing can report a write error that came late, so it decides about the rename as well.
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (ok) ok = rename(orv::path(temp).c_str(), orv::path(dev).c_str()) == 0;
  if (!ok) {
    suvel_log_msg("%s(%d): cannot write %s: %s\n", __func__, __LINE__, path, strerror(errno));
    // Without a descriptor this call created no file, and one that already had the name is left
    // alone.
    if (fd >= 0) unlink(orv::path(temp).c_str());
  }
  return ok;
}

// Returns 1 for a record read, 0 when there is none and -1 when it cannot be read or is malformed;
// the map is empty in the last two cases.
int ReadPayloadAttributes(const char* path, orv_patch::EntryAttributes* out) {
  out->clear();
  const int fd = orv_open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return 0;
  struct stat st;
  // The opened descriptor is examined, not the path, and the size is bounded before memory is
  // taken for it.
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) > kMaxAttributeRecord) {
    suvel_log_msg("%s(%d): cannot read %s\n", __func__, __LINE__, path);
    if (fd >= 0) close(fd);
    return -1;
  }
  std::string text(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  // Fewer bytes than the size promised, from a read error or a file that shrank, refuse the whole
  // record.
  if (got != text.size()) {
    suvel_log_msg("%s(%d): cannot read %s\n", __func__, __LINE__, path);
    return -1;
  }
  size_t line = 0, at = 0;
  while (at < text.size()) {
    const size_t end = text.find('\n', at);
    line++;
    const std::string row =
        text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    // For "757372 61 " plus 40 digits, a is 6 and b is 9. A third space would fall into the digest
    // part, where Unhex refuses it.
    const size_t a = row.find(' '), b = a == std::string::npos ? a : row.find(' ', a + 1);
    std::string rel, name, digest;
    // A last line without its newline is refused as cut off. Zero bytes are refused because the
    // comparison passes these strings on as C strings, which would end there.
    if (end == std::string::npos || b == std::string::npos || !Unhex(row.substr(0, a), &rel) ||
        !Unhex(row.substr(a + 1, b - a - 1), &name) || !Unhex(row.substr(b + 1), &digest) ||
        rel.empty() || name.empty() || digest.size() != 20 || rel.find('\0') != std::string::npos ||
        name.find('\0') != std::string::npos) {
      suvel_log_msg("%s(%d): %s: line %zu is malformed\n", __func__, __LINE__, path, line);
      out->clear();
      return -1;
    }
    orv_patch::AttributeDigest d;
    memcpy(d.data(), digest.data(), d.size());
    (*out)[rel].emplace_back(name, d);
  }
  return 1;
}

// False means only that report asked to stop; true means the walk reached its end, even if
// differences were reported. Attributes a file has beyond the listed ones are not looked for.
bool ComparePayloadAttributes(
    const char* root, const orv_patch::EntryAttributes& attrs,
    const std::function<bool(const std::string&)>& skip,
    const std::function<bool(const std::string&, const std::string&)>& report) {
  std::string base = root;
  if (!base.empty() && base.back() != '/') base += '/';
  std::vector<uint8_t> value;
  for (const auto& [rel, list] : attrs) {
    if (skip(rel)) continue;
    const std::string dev = base + rel;
    const std::string host = orv::path(dev);
    struct stat st;
    if (lstat(host.c_str(), &st) != 0) continue;  // the first check's finding
    for (const auto& [name, digest] : list) {
      const char* what = nullptr;
      // Asking with no buffer yields just the length, so an oversized value is reported without
      // being read.
      const ssize_t n = orv_xattr_get(host.c_str(), name.c_str(), nullptr, 0);
      if (n < 0) {
        what = "lacks";
      } else if (static_cast<size_t>(n) > kMaxAttributeValue) {
        what = "has another value of";
      } else {
        value.resize(static_cast<size_t>(n));
        const ssize_t m = orv_xattr_get(host.c_str(), name.c_str(), value.data(), value.size());
        orv_patch::AttributeDigest d{};
        // A length that changed between the two calls counts as a difference, and so does a digest
        // that could not be computed.
        if (m != n || !Sha1(value.data(), value.size(), &d) || d != digest)
          what = m < 0 ? "lacks" : "has another value of";
      }
      if (what == nullptr) continue;
      const std::string text = "'" + dev + "' " + what + " the extended attribute " + name;
      if (!report(rel, text)) return false;
    }
  }
  return true;
}

}  // namespace suvel
