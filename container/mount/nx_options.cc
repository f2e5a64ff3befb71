// Option parsers. See nx_options.h.
#include "container/mount/nx_options.h"

#include <strings.h>

#include <cstring>

namespace {

// A window into the caller's string. Nothing is copied or terminated, so readers must stop at len,
// and p can be handed back as the position of a rejected option.
struct opt_view {
  const char* p;  // start of the option
  uint32_t len;   // up to the next comma or the end
};

// The option starting at p (p at the start of an option, or at the end of the string).
opt_view option_at(const char* p) {
  const char* e = strchr(p, ',');
  return {p, static_cast<uint32_t>(e ? e - p : strlen(p))};
}
// Steps over exactly one comma. At the end of the string it stays on the terminator, which is what
// stops the callers' loops.
const char* next_option(const opt_view& v) {
  return v.p[v.len] == ',' ? v.p + v.len + 1 : v.p + v.len;
}

// Compares the lengths first, because the option may run on into a comma and the rest of the
// string: "omap=btree2" must not match "omap=btree". Case is ignored.
bool is_kw(const opt_view& v, const char* kw) {
  size_t n = strlen(kw);
  return v.len == n && strncasecmp(v.p, kw, n) == 0;
}
// True when the option starts with the keyword "kw=" form; *val / *vlen get the value.
bool has_prefix(const opt_view& v, const char* kw, const char** val, uint32_t* vlen) {
  size_t n = strlen(kw);
  if (v.len < n || strncasecmp(v.p, kw, n) != 0) return false;
  *val = v.p + n;
  *vlen = v.len - static_cast<uint32_t>(n);
  return true;
}

// Digits only, with no sign or spaces, and an empty value fails. *out is written only on success.
bool parse_decimal(const char* s, uint32_t len, uint64_t* out) {
  if (len == 0) return false;
  uint64_t v = 0;
  for (uint32_t i = 0; i < len; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tests before multiplying, so v never wraps. With v at 1844674407370955161, a last digit of 5
    // passes and gives UINT64_MAX, while 6 lowers the limit to 1844674407370955160 and is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

// Shared by the container and volume format parsers, so both accept the same spellings. *type is
// left alone when nothing matches.
bool omap_keyword(const opt_view& v, uint32_t* type) {
  if (is_kw(v, "omap=btree") || is_kw(v, "omap=physical")) {
    *type = NX_OPT_TREE_PHYS_BTREE;
    return true;
  }
  if (is_kw(v, "omap=ephemeral")) {
    *type = NX_OPT_TREE_EPH_BTREE;
    return true;
  }
  if (is_kw(v, "omap=mtree")) {
    *type = NX_OPT_TREE_PHYS_MTREE;
    return true;
  }
  return false;
}

// ---- mount option tables -----------------------------------------------------------------

enum : uint32_t { TO_MOUNT = 0, TO_NXFLAG = 1 };

// One row per name. With clears set, the plain name turns the bit off and the "no" form turns it
// on: "dev" clears 0x10 and "nodev" sets it. A bit of 0 makes the name known without changing any
// flag.
struct mnt_opt {
  const char* name;
  bool clears;
  uint32_t bit;
  uint32_t where;
};

const mnt_opt kStdOpts[] = {
    {"userquota", false, 0, TO_MOUNT},
    {"groupquota", false, 0, TO_MOUNT},
    {"ro", false, 0x1, TO_MOUNT},
    {"rw", true, 0x1, TO_MOUNT},
    {"auto", false, 0, TO_MOUNT},
    {"dev", true, 0x10, TO_MOUNT},
    {"exec", true, 0x4, TO_MOUNT},
    {"suid", true, 0x8, TO_MOUNT},
    {"rdonly", false, 0x1, TO_MOUNT},
    {"union", false, 0x20, TO_MOUNT},
    {"browse", true, 0x100000, TO_MOUNT},
    {"automounted", false, 0x400000, TO_MOUNT},
    {"defwrite", false, 0x2000000, TO_MOUNT},
    {"atime", true, 0x10000000, TO_MOUNT},
    {"perm", true, 0x200000, TO_MOUNT},
    {"owners", true, 0x200000, TO_MOUNT},
    {"quarantine", false, 0x400, TO_MOUNT},
    {"protect", false, 0x80, TO_MOUNT},
};
// Bit 0x2 on the checkpoint row only marks that row for mount_parse, which removes it from the
// flags before returning.
const mnt_opt kNxOpts[] = {
    {"skipsanity", false, NX_MOUNT_SKIP_SANITY, TO_NXFLAG},
    {"checkpoint", false, 0x2, TO_NXFLAG},
    {"demomode", false, NX_MOUNT_DEMO, TO_NXFLAG},
};
const mnt_opt kVelkOpts[] = {
    {"ro", false, 0x1, TO_MOUNT},
    {"rw", true, 0x1, TO_MOUNT},
    {"auto", false, 0, TO_MOUNT},
    {"update", false, 0x10000, TO_MOUNT},
};

struct mnt_name {
  bool negated;
  const char* p;
  uint32_t len;       // name without "no" and without the "=value" part
  const char* value;  // after '=', or null
  uint32_t vlen;
};

// Cuts the value off first, then the "no": "nocheckpoint=5" becomes negated, name "checkpoint",
// value "5". A table name that itself began with "no" could never match, since those two letters
// are always removed.
mnt_name split_name(const opt_view& v) {
  mnt_name n{false, v.p, v.len, nullptr, 0};
  const char* eq = static_cast<const char*>(memchr(v.p, '=', v.len));
  if (eq) {
    n.len = static_cast<uint32_t>(eq - v.p);
    n.value = eq + 1;
    n.vlen = v.len - n.len - 1;
  }
  if (n.len >= 2 && strncasecmp(n.p, "no", 2) == 0) {
    n.negated = true;
    n.p += 2;
    n.len -= 2;
  }
  return n;
}

const mnt_opt* find_in(const mnt_opt* t, size_t count, const mnt_name& n) {
  for (size_t i = 0; i < count; i++)
    if (strlen(t[i].name) == n.len && strncasecmp(t[i].name, n.p, n.len) == 0) return &t[i];
  return nullptr;
}

struct mnt_table {
  const mnt_opt* extra;
  size_t extra_count;
};

// The extra table is searched first, so its row wins when a name such as "ro" is in both.
const mnt_opt* find_opt(const mnt_table& t, const mnt_name& n) {
  if (const mnt_opt* o = find_in(t.extra, t.extra_count, n)) return o;
  return find_in(kStdOpts, sizeof(kStdOpts) / sizeof(kStdOpts[0]), n);
}

// Applies the table to the string (unknown names are passed over quietly) and returns the
// first option not in the table, or the rejected checkpoint option, or null.
const char* mount_parse(const char* s, const mnt_table& t, uint32_t* mount_flags,
                        uint32_t* nx_flags, int32_t* checkpoint) {
  // Holds the first checkpoint option with a missing, malformed or too large number. A later good
  // one does not withdraw it.
  const char* bad_checkpoint = nullptr;
  bool have_checkpoint = false;
  int32_t cp_value = -1;
  // First pass: applies every known option, including those after an unknown one. Later options
  // win, so "ro,rw" ends with 0x1 clear. Empty options are skipped.
  for (const char* p = s;;) {
    opt_view v = option_at(p);
    if (v.len) {
      mnt_name n = split_name(v);
      if (const mnt_opt* o = find_opt(t, n)) {
        // Equal values mean set. For "rw", negated is false and clears is true, so bit 0x1 is
        // cleared; for "norw" both are true and it is set.
        bool set = n.negated == o->clears;
        uint32_t* word = o->where == TO_MOUNT ? mount_flags : nx_flags;
        if (word) *word = set ? (*word | o->bit) : (*word & ~o->bit);
        if (o->where == TO_NXFLAG && o->bit == 0x2) {
          uint64_t num = 0;
          // "nocheckpoint" drops a number given earlier in this string; *checkpoint then keeps the
          // value it had on entry unless another number follows.
          if (!set) {
            have_checkpoint = false;
          } else if (n.value && parse_decimal(n.value, n.vlen, &num) && num <= INT32_MAX) {
            have_checkpoint = true;
            cp_value = static_cast<int32_t>(num);
          } else if (!bad_checkpoint) {
            bad_checkpoint = v.p;
          }
        }
      }
    }
    if (!v.p[v.len]) break;
    p = next_option(v);
  }
  if (nx_flags) *nx_flags &= ~0x2u;
  if (have_checkpoint && checkpoint) *checkpoint = cp_value;
  // Second pass: finds what to report, in string order, so whichever comes first of an unknown
  // name and the bad checkpoint is returned. It changes no flags.
  for (const char* p = s;;) {
    opt_view v = option_at(p);
    if (v.p == bad_checkpoint) return v.p;
    if (v.len && !find_opt(t, split_name(v))) return v.p;
    if (!v.p[v.len]) break;
    p = next_option(v);
  }
  return nullptr;
}

}  // namespace

// Takes digits with at most one suffix letter, in powers of 1024: "4k" gives 4 << 10 = 4096.
// Anything after the suffix, as in "4kb", fails.
bool nx_option_size_parse(const char* s, uint32_t len, uint64_t* out) {
  uint32_t digits = 0;
  while (digits < len && s[digits] >= '0' && s[digits] <= '9') digits++;
  if (digits == 0) return false;
  uint64_t v = 0;
  if (!parse_decimal(s, digits, &v)) return false;
  if (digits < len) {
    if (digits + 1 != len) return false;
    unsigned shift;
    switch (s[digits]) {
      case 'k':
      case 'K':
        shift = 10;
        break;
      case 'm':
      case 'M':
        shift = 20;
        break;
      case 'g':
      case 'G':
        shift = 30;
        break;
      case 't':
      case 'T':
        shift = 40;
        break;
      default:
        return false;
    }
    // Refuses a value whose top bits the shift would lose: "16777216t" is 2^24 << 40 = 2^64, one
    // past the range.
    if (v > (UINT64_MAX >> shift)) return false;
    v <<= shift;
  }
  *out = v;
  return true;
}

// A null string fills in the defaults; any other string changes only the fields it names, so the
// record must already be initialised. Returns null on success or the rejected option, and options
// before that one stay stored. A trailing comma is accepted, an empty option before another comma
// is not.
const char* nx_format_options_parse(const char* s, nx_format_options* o) {
  if (!s) {
    memset(o, 0, sizeof(*o));
    o->omap_type = NX_OPT_TREE_PHYS_BTREE;
    return nullptr;
  }
  for (const char* p = s; *p;) {
    opt_view v = option_at(p);
    const char* val;
    uint32_t vlen;
    uint64_t n;
    uint32_t t;
    if (has_prefix(v, "blocksize=", &val, &vlen)) {
      // n & (n - 1) is zero only for powers of two: "4k" passes, while "6k" (6144 = 4096 + 2048)
      // is refused.
      if (!nx_option_size_parse(val, vlen, &n) || n < 2048 || n > 65536 || (n & (n - 1)))
        return v.p;
      o->block_size = static_cast<uint32_t>(n);
    } else if (omap_keyword(v, &t)) {
      o->omap_type = t;
    } else {
      return v.p;
    }
    p = next_option(v);
  }
  return nullptr;
}

// Same contract as nx_format_options_parse: null loads defaults, otherwise only named fields
// change, up to the first rejected option.
const char* velk_format_options_parse(const char* s, velk_format_options* o) {
  if (!s) {
    memset(o, 0, sizeof(*o));
    o->omap_type = NX_OPT_TREE_PHYS_BTREE;
    o->fstree_type = 2;
    o->extentref_type = NX_OPT_TREE_PHYS_BTREE;
    o->snapmeta_type = NX_OPT_TREE_PHYS_BTREE;
    o->index = UINT32_MAX;
    strcpy(o->name, "untitled");
    return nullptr;
  }
  for (const char* p = s; *p;) {
    opt_view v = option_at(p);
    const char* val;
    uint32_t vlen;
    uint64_t n;
    uint32_t t;
    if (has_prefix(v, "fssize=", &val, &vlen)) {
      if (!nx_option_size_parse(val, vlen, &n)) return v.p;
      // Sets both limits, and a later option can override one: "fssize=1g,fsreserve=512m" leaves
      // quota at 1 GiB and reserve at 512 MiB. In the opposite order fssize overwrites the
      // reserve.
      o->reserve = o->quota = n;
    } else if (has_prefix(v, "fsreserve=", &val, &vlen)) {
      if (!nx_option_size_parse(val, vlen, &n)) return v.p;
      o->reserve = n;
    } else if (has_prefix(v, "fsquota=", &val, &vlen)) {
      if (!nx_option_size_parse(val, vlen, &n)) return v.p;
      o->quota = n;
    } else if (has_prefix(v, "fsindex=", &val, &vlen)) {
      // UINT32_MAX is the default index, so it cannot be given explicitly.
      if (!parse_decimal(val, vlen, &n) || n >= UINT32_MAX) return v.p;
      o->index = static_cast<uint32_t>(n);
    } else if (has_prefix(v, "volname=", &val, &vlen)) {
      // Longer names are cut to 255 bytes without an error, leaving room for the terminator. The
      // cut counts bytes, so it can split a multibyte character.
      uint32_t k = vlen < 255 ? vlen : 255;
      memcpy(o->name, val, k);
      o->name[k] = 0;
    } else if (omap_keyword(v, &t)) {
      o->omap_type = t;
    } else if (is_kw(v, "fstree=btree") || is_kw(v, "fstree=mtree")) {
      o->fstree_type = is_kw(v, "fstree=btree") ? 2 : 4;
      o->extentref_type = NX_OPT_TREE_PHYS_BTREE;
      o->snapmeta_type = NX_OPT_TREE_PHYS_BTREE;
    } else if (is_kw(v, "encrypted")) {
      o->flags |= 0x1;
    } else if (is_kw(v, "effaceable")) {
      o->flags |= 0x2;
    } else if (is_kw(v, "case=insensitive")) {
      o->flags |= 0x4;
    } else if (is_kw(v, "case=sensitive")) {
      o->flags &= static_cast<uint16_t>(~0x4u);
    } else if (has_prefix(v, "role=", &val, &vlen)) {
      // Letters add to the current role and '0' clears what came before it, so "role=0u" gives
      // exactly 0x2. Working on a copy leaves o->role unchanged when a letter is rejected. Unlike
      // the keywords, the letters are case sensitive.
      uint16_t role = o->role;
      for (uint32_t i = 0; i < vlen; i++) {
        switch (val[i]) {
          case '0':
            role = 0;
            break;
          case 's':
            role |= 0x1;
            break;
          case 'u':
            role |= 0x2;
            break;
          case 'r':
            role |= 0x4;
            break;
          case 'v':
            role |= 0x8;
            break;
          case 'b':
            role |= 0x10;
            break;
          default:
            return v.p;
        }
      }
      o->role = role;
    } else {
      return v.p;
    }
    p = next_option(v);
  }
  return nullptr;
}

// Null resets the record; otherwise the string is applied on top of the current values. Results
// are stored even when an option is reported, because mount_parse has already applied the other
// known ones.
const char* nx_mount_options_parse(const char* s, nx_mount_options* o) {
  if (!s) {
    o->mount_flags = 0;
    o->checkpoint_index = -1;
    o->flags = 0;
    return nullptr;
  }
  uint32_t mf = o->mount_flags;
  // Only the two option-controlled bits go through the parser; the write back below keeps the
  // other bits of o->flags.
  uint32_t nf = o->flags & (NX_MOUNT_SKIP_SANITY | NX_MOUNT_DEMO);
  int32_t cp = o->checkpoint_index;
  const char* r = mount_parse(s, {kNxOpts, sizeof(kNxOpts) / sizeof(kNxOpts[0])}, &mf, &nf, &cp);
  o->mount_flags = mf;
  o->flags = static_cast<uint8_t>((o->flags & ~(NX_MOUNT_SKIP_SANITY | NX_MOUNT_DEMO)) |
                                  (nf & (NX_MOUNT_SKIP_SANITY | NX_MOUNT_DEMO)));
  o->checkpoint_index = cp;
  return r;
}

// Works like nx_mount_options_parse, but passes no flag word or checkpoint, since neither table
// searched here has a TO_NXFLAG row. flags2 is only touched by the null reset.
const char* velk_mount_options_parse(const char* s, velk_mount_options* o) {
  if (!s) {
    o->mount_flags = 0;
    o->flags2 = 0;
    return nullptr;
  }
  uint32_t mf = o->mount_flags;
  const char* r =
      mount_parse(s, {kVelkOpts, sizeof(kVelkOpts) / sizeof(kVelkOpts[0])}, &mf, nullptr, nullptr);
  o->mount_flags = mf;
  return r;
}

// The _any forms give the parsers the common nx_options_parse_fn shape. The void pointer must be
// the record type of the parser it is paired with.
const char* nx_format_options_parse_any(const char* s, void* r) {
  return nx_format_options_parse(s, static_cast<nx_format_options*>(r));
}
const char* velk_format_options_parse_any(const char* s, void* r) {
  return velk_format_options_parse(s, static_cast<velk_format_options*>(r));
}
const char* nx_mount_options_parse_any(const char* s, void* r) {
  return nx_mount_options_parse(s, static_cast<nx_mount_options*>(r));
}
const char* velk_mount_options_parse_any(const char* s, void* r) {
  return velk_mount_options_parse(s, static_cast<velk_mount_options*>(r));
}

// Splits one string between two parsers, each resuming after options only the other accepts; an
// option both know reaches both records. A null string returns at once without loading defaults.
// Returns the first option neither takes, or null.
const char* nx_or_velk_options_parse(const char* s, nx_options_parse_fn nx_parse, void* nx_rec,
                                     nx_options_parse_fn velk_parse, void* velk_rec) {
  if (!s) return nullptr;
  const char* end = s + strlen(s);
  const char* a = s;  // container parser's position
  const char* b = s;  // volume parser's position
  // Positions only move forward, and a round in which neither moves leaves them equal: the
  // loop ends after at most one round per option of the string per parser.
  for (;;) {
    bool moved = false;
    // Only the parser that is not ahead runs. In "blocksize=4k,volname=x,omap=mtree" the container
    // parser stops at volname, the volume parser steps over blocksize and runs to the end, then
    // the container parser steps over volname and reads omap too.
    if (a != end && a <= b) {
      const char* r = nx_parse(a, nx_rec);
      const char* na = r ? r : end;
      if (na < b) na = next_option(option_at(na));  // the volume parser took that option
      moved |= na != a;
      a = na;
    }
    if (b != end && b <= a) {
      const char* r = velk_parse(b, velk_rec);
      const char* nb = r ? r : end;
      if (nb < a) nb = next_option(option_at(nb));
      moved |= nb != b;
      b = nb;
    }
    // Equal positions with no movement mean both parsers refused the same option. Equal positions
    // after movement need another round, since neither may have tried that option yet.
    if (a == b && (!moved || a == end)) return a == end ? nullptr : a;
  }
}
