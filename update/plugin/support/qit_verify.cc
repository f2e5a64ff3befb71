/*
 * Checks a mounted volume against a Qit file in two walks: the Qit's entries are looked up on the
 * volume, then the volume's entries are looked up in the Qit. Both report to a callback whose 0
 * stops the walk. The callback used here repairs owners, reports progress, and passes differences
 * to a shared tolerance rule that accepts paths on another device or on the context's exception
 * list. Anything else stops the check and leaves its error in the context's slot. A separate
 * metadata check compares modes, owners and the payload's extended attributes under the same rule.
 */
#include "update/plugin/support/qit_verify.h"

#include <assert.h>
#include <errno.h>
#include <fts.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/plist/yk_dict_builder.h"
#include "platform/plist/yk_ref.h"
#include "update/plugin/support/aslr_safe.h"
#include "update/plugin/support/payload_attrs.h"
#include "update/plugin/support/qit_hold.h"
#include "update/plugin/support/status_report.h"
#include "update/plugin/support/suvel_error.h"
#include "update/plugin/support/suvel_log.h"
#include "update/plugin/support/utilities.h"

namespace {

namespace yk = orv::yk;

// Longest path is_path_on_device accepts, and the base size of the text buffers below.
constexpr size_t kPathMax = 1024;

// The device path of a Qit name below the root: "./usr/lib/x" -> "/mnt1/usr/lib/x"; names of
// two characters or fewer ("." and "./") are the root itself.
std::string EntryPath(const char* root, const char* name) {
  std::string p = root;
  // Skips the leading "./", so the root must itself end in "/": "/mnt1/" and "./usr/lib/x" give
  // "/mnt1/usr/lib/x". A null name also yields the root.
  if (name != nullptr && strlen(name) > 2) p += name + 2;
  return p;
}

// Does not follow links, so a link is judged as itself and a dangling one still counts as present.
// Takes a device path and maps it to the host's.
bool Lstat(const std::string& device_path, struct stat* st) {
  return lstat(orv::path(device_path).c_str(), st) == 0;
}

// Whether the link at the path points at the Qit entry's target: same bytes and same length.
bool LinkMatches(const std::string& host, const char* target, bool* failed) {
  char buf[SUVEL_LINK_TARGET_MAX];
  const ssize_t n = readlink(host.c_str(), buf, sizeof buf);
  if (n < 0) {
    *failed = true;
    return false;
  }
  // readlink adds no NUL and cuts long targets silently, so a completely filled buffer may hold a
  // cut target and counts as a mismatch.
  if (target == nullptr || static_cast<size_t>(n) >= sizeof buf) return false;
  return strlen(target) == static_cast<size_t>(n) &&
         memcmp(buf, target, static_cast<size_t>(n)) == 0;
}

using suvel::QitHold;

// Walks the Qit's entries and reports one finding for each: missing, other type, changed contents,
// changed link, or OK. Returns 0 at the end of the enumeration, and -1 when the callback returns
// 0, a link cannot be read or a type is unknown. QitHold does not own the current object, so every
// way out of the loop body frees it.
int FirstPass(QitHold& h, const char* root, suvel_verify_callback_t callback, void* context) {
  while (QITFSObjectRef o = QITQitEnumeratorNext(h.e)) {
    uint64_t t0 = 0;
    measure_time_start(&t0);
    const char* name = QITFSObjectPathName(o);
    const std::string path = EntryPath(root, name);
    struct stat st;
    int keep = 1;
    if (!Lstat(path, &st)) {
      keep = callback(SUVEL_VERIFY_MISSING, name, nullptr, 0, h.qit, context);
    } else if (QITFSObjectType(o) != QITFSObjectTypeForMode(st.st_mode)) {
      keep = callback(SUVEL_VERIFY_TYPE, name, &st, 0, h.qit, context);
    } else {
      bool verified = false;
      switch (QITFSObjectType(o)) {
        case B_FileType: {
          uint32_t crc = 0;
          const int bad = _aslr_safe_QitCRC32ForFile(path.c_str(), &crc, nullptr, 0);
          // A file that cannot be read is treated like one with a wrong checksum; the callback
          // reads it again and decides.
          if (bad == 0 && crc == QITFSObjectChecksum(o)) {
            verified = true;
            break;
          }
          // Lives on the stack and points into path, so the record is valid only during the
          // callback. The error stays owned here and is released afterwards; a callback that keeps
          // it must retain it.
          suvel_verify_mismatch_t m = {&st, path.c_str(), QITFSObjectChecksum(o), nullptr};
          m.error = _create_error_internal(kWEXErrorDomainQIT, 1, nullptr, nullptr,
                                           "contents of '%s' don't match qit (%.4x vs %.4x)",
                                           path.c_str(), QITFSObjectChecksum(o), crc);
          keep = callback(SUVEL_VERIFY_CONTENTS, name, &m, 0, h.qit, context);
          if (m.error != nullptr) YkRelease(m.error);
          break;
        }
        case B_LinkType: {
          bool failed = false;
          const bool same = LinkMatches(orv::path(path), QITFSObjectSymlinkTarget(o), &failed);
          if (failed) {
            suvel::Logf("readlink %s\n", path.c_str());
            QITFSObjectFree(o);
            return -1;
          }
          if (same)
            verified = true;
          else
            keep = callback(SUVEL_VERIFY_LINK, name, &st, 0, h.qit, context);
          break;
        }
        // For these kinds the type is all that is compared here; the callback still checks the
        // owner when it receives OK.
        case B_DirectoryType:
        case B_BlockDeviceType:
        case B_CharDeviceType:
          verified = true;
          break;
        default:
          suvel::Logf("Unknown file type: %s\n", path.c_str());
          QITFSObjectFree(o);
          return -1;
      }
      if (verified) {
        // Covers the lookup and, for a file, reading its contents, as the clock started at the top
        // of the loop.
        const int32_t elapsed = static_cast<int32_t>(measure_time_elapsed(t0));
        keep = callback(SUVEL_VERIFY_OK, name, &st, elapsed, h.qit, context);
      }
    }
    QITFSObjectFree(o);
    if (keep == 0) return -1;
  }
  return 0;
}

// Walks the volume and reports each entry as ADDED or PRESENT, depending on whether the Qit knows
// its path. This finds what the first pass cannot: paths that the Qit does not list. Returns -1
// when the callback stops it or the tree cannot be opened or closed.
int SecondPass(QitHold& h, const char* root, dev_t root_dev, suvel_verify_callback_t callback,
               void* context) {
  std::string top = orv::path(root);
  // Without its trailing slash, the rest of a path starts with "/" and can be appended to "."
  // below.
  if (top.size() > 1 && top.back() == '/') top.pop_back();
  char* argv[] = {top.data(), nullptr};
  FTS* fts = fts_open(argv, FTS_PHYSICAL | FTS_XDEV | FTS_NOCHDIR, nullptr);
  if (fts == nullptr) {
    suvel::Logf("fts_open\n");
    return -1;
  }
  int result = 0;
  uint64_t last = 0;
  measure_time_start(&last);
  while (FTSENT* ent = fts_read(fts)) {
    // fts returns a directory before and after its contents; skipping the second visit reports it
    // once.
    if (ent->fts_info == FTS_DP) continue;
    // For these two results fts has no usable stat data, so the device and type checks are
    // bypassed and ADDED passes a null status.
    const bool known = ent->fts_info != FTS_NS && ent->fts_info != FTS_ERR;
    // FTS_XDEV stops the descent into another volume but still returns its mount point, which is
    // dropped here.
    if (known && ent->fts_statp->st_dev != root_dev) continue;
    std::string name = ".";
    const std::string p(ent->fts_path, ent->fts_pathlen);
    // With top "/mnt1", the path "/mnt1/usr/x" becomes "./usr/x", the form in which the Qit names
    // its entries. The top itself stays ".".
    if (p.size() > top.size()) name += p.substr(top.size());
    int keep;
    if (!QITQitFSObjectExistsAtPath(h.qit, name.c_str())) {
      // The lookup uses the name without a slash; an added directory gets one only for the report.
      if (known && S_ISDIR(ent->fts_statp->st_mode)) name += "/";
      keep = callback(SUVEL_VERIFY_ADDED, name.c_str(), known ? ent->fts_statp : nullptr, 0, h.qit,
                      context);
    } else {
      const int32_t elapsed = static_cast<int32_t>(measure_time_elapsed(last));
      keep = callback(SUVEL_VERIFY_PRESENT, name.c_str(), ent->fts_statp, elapsed, h.qit, context);
    }
    // Restarted after the callback, so the next elapsed time covers the walking and the lookup but
    // not the callback's own work.
    measure_time_start(&last);
    if (keep == 0) {
      result = -1;
      break;
    }
  }
  if (fts_close(fts) != 0) {
    suvel::Logf("fts_close\n");
    result = -1;
  }
  return result;
}

suvel_update_context* Ctx(void* context) { return static_cast<suvel_update_context*>(context); }

// The pointer takes precedence when set; otherwise the path stored in the context itself is used.
const char* RootOf(suvel_update_context* ctx) {
  return ctx->rootA_path != nullptr ? ctx->rootA_path : ctx->rootA;
}

// Puts an error into the slot, replacing what was there (the error is consumed).
void PutError(suvel_update_context* ctx, YkErrorRef error) {
  if (error == nullptr) return;
  if (ctx->perrorinfo == nullptr) {
    YkRelease(error);
    return;
  }
  if (*ctx->perrorinfo != nullptr) YkRelease(*ctx->perrorinfo);
  *ctx->perrorinfo = error;
}

// Keeps the error only when the slot is empty (the error is consumed).
void KeepError(suvel_update_context* ctx, YkErrorRef error) {
  if (error == nullptr) return;
  if (ctx->perrorinfo != nullptr && *ctx->perrorinfo == nullptr)
    *ctx->perrorinfo = error;
  else
    YkRelease(error);
}

// The text is cut to the buffer if the name is very long. Without a status dictionary nothing is
// done.
void SetAction(suvel_update_context* ctx, const char* format, const char* name) {
  if (ctx->status_dictionary == nullptr) return;
  char text[kPathMax + 64];
  snprintf(text, sizeof text, format, name);
  YkDictionarySetValue(ctx->status_dictionary, kWEXStatusKeyActionText, yk::str(text).get());
}

// Tolerates the finding or stops the walk with its error (consumed).
int Tolerate(suvel_update_context* ctx, const char* name, YkErrorRef error) {
  const char* root = RootOf(ctx);
  const std::string path = EntryPath(root, name);
  // The exception list gets the name without its dot: "./dev/x" is stored as "/dev/x".
  const char* bare = name != nullptr && name[0] == '.' ? name + 1 : (name ? name : "");
  // A missing path is judged by its nearest existing parent, so an entry below a mount point
  // counts as being on the other device. The cast through uint32_t keeps a negative stored number
  // from being sign-extended.
  if (!is_path_on_device(path.c_str(), static_cast<dev_t>(static_cast<uint32_t>(ctx->rootA_dev)))) {
    if (ctx->ignore_list != nullptr) YkArrayAppendValue(ctx->ignore_list, yk::str(bare).get());
    suvel::Logf("'%s' is on different device than '%s'\n", path.c_str(), root);
    if (error != nullptr) YkRelease(error);
    return 1;
  }
  if (is_on_list(name, ctx->ignore_list)) {
    suvel::Logf("'%s' is on the exception list\n", path.c_str());
    if (error != nullptr) YkRelease(error);
    return 1;
  }
  suvel::Logf("'%s' did not verify and is not on the exception list.\n", path.c_str());
  PutError(ctx, error);
  return 0;
}

// kText is indexed by the finding number, so its order must follow the SUVEL_VERIFY_ constants.
// The null places belong to findings that verify_callback handles in cases of their own; one of
// those here would give a null format.
YkErrorRef DifferenceError(suvel_update_context* ctx, int finding, const char* name) {
  static const char* const kText[] = {nullptr, "'%s' is missing",      "'%s' is a different type",
                                      nullptr, "'%s' symlink changed", "'%s' has been added"};
  yk::DictBuilder info;
  info.set_flag("WEXFullReplacementRecommened", true);
  return _create_error_internal_with_userinfo(kYkErrorDomainZupkit, 3, nullptr, ctx->target_update,
                                              info.get(), kText[finding], name);
}

// The device number of the root as it is mounted now. A volume mounted again (between the
// rows that patch and extract, for example) may come back with another number, and a number
// taken before that would make every path look as if it were on another volume, so each walk
// takes it afresh.
void RefreshRootDevice(suvel_update_context* ctx) {
  struct stat st;
  if (stat(orv::path(RootOf(ctx)).c_str(), &st) == 0)
    ctx->rootA_dev = static_cast<int32_t>(st.st_dev);
}

// The metadata of one Qit entry against the volume's entry: permission bits (not for links,
// whose mode the system ignores), owner and group. Returns the first difference's text.
bool MetadataDiffers(QITFSObjectRef o, const struct stat& st, const std::string& path, char* text,
                     size_t size) {
  // 07777 also covers the set-ID and sticky bits, so 0711 in place of 04711 is a difference.
  const mode_t want = QITFSObjectMode(o) & 07777, got = st.st_mode & 07777;
  if (!S_ISLNK(st.st_mode) && want != got) {
    snprintf(text, size, "'%s' has mode %04o instead of %04o", path.c_str(),
             static_cast<unsigned>(got), static_cast<unsigned>(want));
    return true;
  }
  if (st.st_uid != QITFSObjectUserID(o) || st.st_gid != QITFSObjectGroupID(o)) {
    snprintf(text, size, "'%s' is owned by %u:%u instead of %u:%u", path.c_str(),
             static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
             static_cast<unsigned>(QITFSObjectUserID(o)),
             static_cast<unsigned>(QITFSObjectGroupID(o)));
    return true;
  }
  return false;
}

}  // namespace

// Climbs from the path to the nearest entry that exists and compares its device. If "/mnt1/a/b"
// and "/mnt1/a" are missing, "/mnt1" decides. False for a null or overlong path, and for a
// relative one whose parts are all missing.
extern "C" bool is_path_on_device(const char* path, dev_t device) {
  if (path == nullptr || strlen(path) > kPathMax) return false;
  std::string p = path;
  struct stat st;
  while (!Lstat(p, &st)) {
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return false;
    if (slash == 0) {
      // "/" has no parent, so without this check a failing lookup of it would repeat forever.
      if (p == "/") return false;
      p = "/";
    } else {
      p.resize(slash);
    }
  }
  // Contexts store the number in 32 bits, so both sides are cut to that width before comparing.
  return static_cast<uint32_t>(st.st_dev) == static_cast<uint32_t>(device);
}

// Returns 0 when both walks finish or the START callback declines, otherwise -1. The second walk
// runs only if the first was not stopped. QitHold frees whatever was opened on every return.
extern "C" int verify_uberqit(const char* qit_path, const char* root_path,
                              suvel_verify_callback_t callback, void* context) {
  struct stat root_st;
  if (root_path == nullptr || !Lstat(root_path, &root_st)) {
    suvel::Logf("Could not stat %s\n", root_path != nullptr ? root_path : "(null)");
    return -1;
  }
  QitHold h;
  h.qit = qit_path != nullptr ? QITQitOpen(qit_path, 0) : nullptr;
  if (h.qit == nullptr) {
    suvel::Logf("Could not open qit %s\n", qit_path != nullptr ? qit_path : "(null)");
    return -1;
  }
  suvel_verify_start_t start = {QITQitApproximateBytesRepresentedWithBlockSize64(h.qit, 1),
                                QITQitFSObjectCount(h.qit)};
  // Declining the start is a success, not a failure: a caller that only wants the size and count
  // ends here before anything is read from the volume.
  if (callback(SUVEL_VERIFY_START, nullptr, &start, 0, h.qit, context) == 0) return 0;
  h.root = QITQitGetRootFSObject(h.qit);
  if (h.root == nullptr) {
    suvel::Logf("Could not get root fso for %s\n", qit_path);
    return -1;
  }
  h.e = QITQitEnumeratorNew(h.qit);
  if (h.e == nullptr) {
    suvel::Logf("Could not get enumerator for %s\n", qit_path);
    return -1;
  }
  if (FirstPass(h, root_path, callback, context) != 0) return -1;
  return SecondPass(h, root_path, root_st.st_dev, callback, context);
}

// Brings owner and group in line with the Qit and returns 1 when they match already or have been
// changed. The mode is not looked at. Returns 0 when the entry or the status is absent or the
// change fails.
extern "C" int fixup_permissions(const char* root_path, const char* name, QITQitRef qit,
                                 const struct stat* status) {
  QITFSObjectRef o =
      qit != nullptr && name != nullptr ? QITQitGetFSObjectAtPath(qit, name) : nullptr;
  if (o == nullptr || status == nullptr) {
    if (o != nullptr) QITFSObjectFree(o);
    suvel::Logf("Internal error: could not get QITFSObject: %s\n\n",
                name != nullptr ? name : "(null)");
    return 0;
  }
  const uid_t uid = QITFSObjectUserID(o);
  const gid_t gid = QITFSObjectGroupID(o);
  QITFSObjectFree(o);
  if (status->st_uid == uid && status->st_gid == gid) return 1;
  const std::string path = EntryPath(root_path, name);
  if (status->st_uid != uid) suvel::Logf("Incorrect owner at path %s\n", path.c_str());
  if (status->st_gid != gid) suvel::Logf("Incorrect group at path %s\n", path.c_str());
  // lchown changes a link itself and leaves its target alone.
  if (lchown(orv::path(path).c_str(), uid, gid) != 0) {
    const int err = orv_errno();
    suvel::Logf("lchown(\"%s\", %d, %d) -> %d (%s)\n\n", path.c_str(), static_cast<int>(uid),
                static_cast<int>(gid), -1, orv_strerror(err));
    // Logging may have changed errno, and verify_callback reads it after this returns to build its
    // error text.
    errno = err;
    return 0;
  }
  suvel::Logf("owner and group fixed on %s\n", path.c_str());
  return 1;
}

extern "C" int verify_callback(int finding, const char* name, const void* record,
                               int32_t elapsed_us, QITQitRef qit, void* context) {
  assert(context != NULL && "ctx != NULL");
  if (context == nullptr) return 0;  // release builds: stop the walk
  suvel_update_context* ctx = Ctx(context);
  // An unknown finding carries no error: it passes only if its path is tolerated, and otherwise
  // stops the walk with the slot unchanged.
  if (finding < SUVEL_VERIFY_START || finding > SUVEL_VERIFY_PRESENT)
    return Tolerate(ctx, name, nullptr);

  // The forced mismatch of "SuvelCRCFailOnce".
  suvel_verify_mismatch_t forced = {};
  // Both must outlive the switch, since the forced record only points at them.
  yk::Ref<YkErrorRef> forced_error;
  std::string forced_path;
  // The configured path has no leading dot: "/usr/lib/x" matches the entry "./usr/lib/x". Only an
  // entry that has just verified is turned into a mismatch.
  if (finding == SUVEL_VERIFY_OK && name != nullptr && ctx->crc_fault_path != nullptr &&
      yk::utf8(ctx->crc_fault_path) == std::string(name[0] == '.' ? name + 1 : name)) {
    QITFSObjectRef o = QITQitGetFSObjectAtPath(qit, name);
    forced_path = EntryPath(RootOf(ctx), name);
    forced.path = forced_path.c_str();
    // Carries the Qit's real checksum, so the second read in the CONTENTS case can match and the
    // walk goes on, which exercises the retry.
    forced.checksum = o != nullptr ? QITFSObjectChecksum(o) : 0;
    if (o != nullptr) QITFSObjectFree(o);
    forced_error =
        yk::adopt(_create_error_internal(kWEXErrorDomainQIT, 1, nullptr, ctx->target_update,
                                         "Simulated bad CRC for %@", yk::str(forced_path).get()));
    forced.error = forced_error.get();
    finding = SUVEL_VERIFY_CONTENTS;
    record = &forced;
  }

  switch (finding) {
    case SUVEL_VERIFY_START: {
      suvel::Logf("VERIFY_START\n");
      // While calculating, the totals are added and 0 is returned, so verify_uberqit ends at once
      // with success and no entry is walked.
      if ((ctx->flags & SUVEL_FLAG_CALCULATING) == 0) return 1;
      const auto* s = static_cast<const suvel_verify_start_t*>(record);
      ctx->phases[1].total += static_cast<int64_t>(s->bytes);
      ctx->phases[3].total += SUVEL_VERIFY_SEARCH_ESTIMATE_US;
      return 0;
    }
    // Phase 1 advances by the bytes of verified entries and phase 3 by the microseconds spent
    // searching, the same units in which START adds to their totals.
    case SUVEL_VERIFY_OK:
    case SUVEL_VERIFY_PRESENT: {
      const auto* st = static_cast<const struct stat*>(record);
      const char* bare = name != nullptr && name[0] == '.' ? name + 1 : "";
      const bool ok = finding == SUVEL_VERIFY_OK;
      SetAction(ctx, ok ? "verifying %s" : "searching for new paths: %s", bare);
      if ((ctx->flags & SUVEL_FLAG_NO_VERIFY_PROGRESS) == 0) {
        const uint32_t bytes = ok ? static_cast<uint32_t>(st != nullptr ? st->st_size : 0)
                                  : static_cast<uint32_t>(elapsed_us);
        // A nonzero result from the progress report stops the walk without setting an error here.
        if (report_progress(ctx, ok ? 1 : 3, bytes, elapsed_us) != 0) return 0;
      }
      if (fixup_permissions(RootOf(ctx), name, qit, st) == 1) return 1;
      if (ctx->perrorinfo != nullptr) {
        const int err = errno;
        PutError(ctx,
                 _create_error_internal(
                     kYkErrorDomainZupkit, 1044, nullptr, ctx->target_update,
                     "Unable to fix up incorrect permissions for path %s errno: %d", name, err));
      }
      return 0;
    }
    case SUVEL_VERIFY_CONTENTS: {
      const auto* m = static_cast<const suvel_verify_mismatch_t*>(record);
      YkErrorRef error = m->error;
      // The walk releases its own reference after the callback, while Tolerate and KeepError each
      // consume one, so a second is needed.
      if (error != nullptr) YkRetain(error);
      uint32_t crc = 0;
      // The last argument is 1 here and 0 in the first pass: this read is the uncached one, so a
      // bad cached copy alone does not fail the check.
      if (_aslr_safe_QitCRC32ForFile(m->path, &crc, nullptr, 1) != 0) {
        suvel::Logf("_alsr_safe_QitCRC32ForFile(\"%s\", ...) failed. errno=%d\n", m->path,
                    orv_errno());
        return Tolerate(ctx, name, error);
      }
      if (crc == m->checksum) {
        suvel::Logf("CRC matched on uncached attempt\n");
        // The first mismatch is recorded only if the slot is empty, so it cannot hide an earlier
        // error; the walk continues.
        KeepError(ctx, error);
        return 1;
      }
      return Tolerate(ctx, name, error);
    }
    default: {
      YkErrorRef error = DifferenceError(ctx, finding, name);
      if (error != nullptr) suvel_log_msg("%@\n", error);
      return Tolerate(ctx, name, error);
    }
  }
}

// Returns 1 on success, which includes a calculating run that ends at START. An inaccessible file
// puts its error in an empty slot but does not return early; with a null path, verify_uberqit then
// refuses and the result is 0.
extern "C" int verify_preqit_with_path(suvel_update_context* ctx, const char* qit_path) {
  const bool calc = (ctx->flags & SUVEL_FLAG_CALCULATING) != 0;
  suvel::Logf("%sVerifying with the pre.qit\n", calc ? "(Calculating) " : "");
  if (qit_path == nullptr || access(orv::path(qit_path).c_str(), F_OK) != 0) {
    const int err = qit_path == nullptr ? ORV_EINVAL : orv_errno();
    if (ctx->perrorinfo != nullptr)
      KeepError(ctx, _create_error_internal(kYkErrorDomainPOSIX, err, nullptr, ctx->target_update,
                                            "access(%s) -> %s", qit_path ? qit_path : "(null)",
                                            orv_strerror(err)));
  }
  // Must come before the walk, because Tolerate compares paths with the number stored here.
  RefreshRootDevice(ctx);
  if (verify_uberqit(qit_path, RootOf(ctx), verify_callback, ctx) == 0) return 1;
  suvel::Logf("Failed to verify pre.qit against root.\n");
  return 0;
}

extern "C" int verify_postqit(suvel_update_context* ctx) {
  const bool calc = (ctx->flags & SUVEL_FLAG_CALCULATING) != 0;
  suvel::Logf("%sVerifying with the post.qit\n", calc ? "(Calculating) " : "");
  // The name is appended directly, so package_path must end in "/": "/pkg/" gives "/pkg/post.qit".
  const std::string qit = std::string(ctx->package_path) + "post.qit";
  RefreshRootDevice(ctx);
  if (verify_uberqit(qit.c_str(), RootOf(ctx), verify_callback, ctx) == 0) return 1;
  suvel::Logf("Failed to verify post.qit against root.\n");
  return 0;
}

namespace {

// The payload's extended attributes, from the record the check before the point of no return
// made of the verified payload, against the volume; differences are tolerated as the other
// findings are. No record (a package checked before records were kept): not compared.
bool VerifyPayloadAttributes(suvel_update_context* ctx) {
  orv_patch::EntryAttributes attrs;
  // The result has three meanings: 0 for no record, negative for one that cannot be read, and
  // positive for attributes to compare. Only the negative one is an error in itself.
  const int got = suvel::ReadPayloadAttributes(suvel::kPayloadAttributesPath, &attrs);
  if (got == 0) {
    suvel::Logf("No record of the payload's extended attributes at %s; they are not compared\n",
                suvel::kPayloadAttributesPath);
    return true;
  }
  if (got < 0) {
    PutError(ctx, _create_error_internal(kYkErrorDomainZupkit, 3, nullptr, ctx->target_update,
                                         "the record of the payload's extended attributes at %s "
                                         "cannot be read",
                                         suvel::kPayloadAttributesPath));
    suvel::Logf("Failed to verify extended attributes with the payload.\n");
    return false;
  }
  suvel::Logf("Verifying the extended attributes of %zu payload entries\n", attrs.size());
  // Record paths have no prefix while the set holds "./usr/x" forms, so "./" is added before the
  // lookup. Without a prepared set nothing is skipped.
  auto skip = [ctx](const std::string& rel) {
    // The prepared copy writes its files after the payload.
    if (ctx->prepared_set == nullptr) return false;
    auto name = yk::str("./" + rel);
    return name && YkSetContainsValue(ctx->prepared_set, name.get());
  };
  // True lets the comparison go on past a tolerated difference; false ends it, with the error
  // already in the slot.
  auto report = [ctx](const std::string& rel, const std::string& text) {
    suvel::Logf("%s\n", text.c_str());
    yk::DictBuilder info;
    info.set_flag("WEXFullReplacementRecommened", true);
    const std::string name = "./" + rel;
    return Tolerate(ctx, name.c_str(),
                    _create_error_internal_with_userinfo(kYkErrorDomainZupkit, 3, nullptr,
                                                         ctx->target_update, info.get(), "%s",
                                                         text.c_str())) != 0;
  };
  if (suvel::ComparePayloadAttributes(RootOf(ctx), attrs, skip, report)) return true;
  suvel::Logf("Failed to verify extended attributes with the payload.\n");
  return false;
}

}  // namespace

// Compares without repairing: a difference in mode, owner or group is either tolerated or ends the
// check with 0. The payload's extended attributes are compared only after every entry has passed.
extern "C" int verify_postqit_metadata(suvel_update_context* ctx) {
  suvel::Logf("Verifying modes and owners with the post.qit\n");
  const std::string qit = std::string(ctx->package_path) + "post.qit";
  RefreshRootDevice(ctx);
  QitHold h;
  h.qit = QITQitOpen(qit.c_str(), 0);
  h.e = h.qit != nullptr ? QITQitEnumeratorNew(h.qit) : nullptr;
  if (h.e == nullptr) {
    suvel::Logf("Could not open qit %s\n", qit.c_str());
    return 0;
  }
  const char* root = RootOf(ctx);
  while (QITFSObjectRef o = QITQitEnumeratorNext(h.e)) {
    const char* name = QITFSObjectPathName(o);
    const std::string path = EntryPath(root, name);
    struct stat st;
    char text[2 * kPathMax + 96];
    // A missing entry or one of another kind is the first check's finding; the root is the
    // mount point, whose own metadata is the volume's and not the update's.
    const bool is_root = name == nullptr || strlen(name) <= 2;
    // The order of the conditions matters: st is filled only once Lstat succeeds, and text only
    // when MetadataDiffers returns true.
    const bool differs = !is_root && Lstat(path, &st) &&
                         QITFSObjectType(o) == QITFSObjectTypeForMode(st.st_mode) &&
                         MetadataDiffers(o, st, path, text, sizeof text);
    int keep = 1;
    if (differs) {
      suvel::Logf("%s\n", text);
      yk::DictBuilder info;
      info.set_flag("WEXFullReplacementRecommened", true);
      keep = Tolerate(
          ctx, name,
          _create_error_internal_with_userinfo(kYkErrorDomainZupkit, 3, nullptr, ctx->target_update,
                                               info.get(), "%s", text));
    }
    // Freed after Tolerate, which still uses the name that came from this object.
    QITFSObjectFree(o);
    if (keep == 0) {
      suvel::Logf("Failed to verify modes and owners with post.qit.\n");
      return 0;
    }
  }
  return VerifyPayloadAttributes(ctx) ? 1 : 0;
}

// A package whose information has no "BaseUpdate" key counts as a replacement. Without a context
// or package information the answer is false, so an unknown package is not taken for one.
extern "C" bool is_replacement_package(suvel_update_context* ctx) {
  if (ctx == nullptr || ctx->package_info == nullptr) {
    suvel::Logf("package info plist is null\n");
    return false;
  }
  return YkDictionaryGetValue(ctx->package_info, yk::str("BaseUpdate").get()) == nullptr;
}
