// Binary property lists ("bplist00").
//
// Layout: the 8-byte magic, the objects, the offset table (one big-endian offset of
// offset_size bytes per object) and a 32-byte trailer: 6 unused bytes, offset_size,
// ref_size, object count (u64), top object index (u64), offset-table offset (u64).
// An object starts with a marker byte: high nibble the type, low nibble a count (15 = the
// count follows as an integer object). Integers of 1, 2 and 4 bytes are unsigned, of 8
// bytes signed, of 16 bytes signed 128-bit (only values that fit [-2^63, 2^64-1] are
// accepted).
//
// Objects referenced from several places are decoded once and shared, but the reader
// counts the tree it hands out (each shared object once per reference) and refuses a
// list whose tree exceeds the expanded-node budget of its size.
#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "platform/plist/object.h"
#include "platform/plist/plist_io.h"
#include "platform/plist/utf.h"

namespace orv::yk {
namespace {

// n must be at most 8, since a longer run would shift the first bytes out. The bytes 01 02 give
// 258.
uint64_t be(const uint8_t* p, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; i++) v = (v << 8) | p[i];
  return v;
}

double be_double(const uint8_t* p) {
  uint64_t bits = be(p, 8);
  double d;
  memcpy(&d, &bits, 8);
  return d;
}

// Decodes the object graph depth first from the top object. parse() checks the trailer, object()
// memoises by index, and decode() turns one marker and its payload into an object. Object bytes
// are read only below table_. Functions returning YkTypeRef give the caller one reference, or null
// on failure, and a failure anywhere abandons the whole parse.
class BinaryReader {
 public:
  BinaryReader(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  std::string err;

  YkTypeRef parse() {
    // Requires at least 40 bytes, magic plus trailer, so n_ - 32 below is 8 or more and cannot
    // wrap.
    if (n_ < 8 + 32 || memcmp(p_, "bplist00", 8) != 0) return fail("not a binary property list");
    const uint8_t* t = p_ + n_ - 32;
    off_size_ = t[6];
    ref_size_ = t[7];
    count_ = be(t + 8, 8);
    uint64_t top = be(t + 16, 8);
    table_ = be(t + 24, 8);
    if (off_size_ < 1 || off_size_ > 8 || ref_size_ < 1 || ref_size_ > 8)
      return fail("bad integer sizes in trailer");
    if (table_ < 8 || table_ > n_ - 32) return fail("offset table outside the data");
    // Written as a division because count_ * off_size_ could overflow. With n_ 100, table_ 60 and
    // 2-byte offsets there is room for (100 - 32 - 60) / 2 = 4 objects.
    if (count_ == 0 || count_ > (n_ - 32 - table_) / off_size_)
      return fail("object count does not fit the offset table");
    if (top >= count_) return fail("top object out of range");
    // The table holds count_ entries inside the data, so these vectors are bounded by
    // the input size.
    cache_.assign(count_, nullptr);
    state_.assign(count_, 0);
    size_.assign(count_, 0);
    budget_ = expanded_node_budget(n_);
    YkTypeRef v = object(top, 1);
    // Drops the cache's own references. On success the list survives through v; on failure this
    // lets go of what had been decoded.
    for (auto* c : cache_) YkRelease(c);
    return v;
  }

 private:
  YkTypeRef fail(std::string why) {
    // Keeps the first message, so a later call while unwinding cannot hide the cause.
    if (err.empty()) err = std::move(why);
    return nullptr;
  }

  // The offset of object idx (bounded: inside [8, table_)).
  bool offset(uint64_t idx, uint64_t* off) {
    *off = be(p_ + table_ + idx * off_size_, off_size_);
    if (*off < 8 || *off >= table_) {
      fail("object offset out of range");
      return false;
    }
    return true;
  }

  // Reads a count that follows a marker with low nibble 15.
  bool count(uint64_t* pos, uint8_t nibble, uint64_t* out) {
    if (nibble != 15) {
      *out = nibble;
      return true;
    }
    if (*pos >= table_) return fail("truncated count"), false;
    uint8_t m = p_[*pos];
    // The count must be an integer object of 1, 2, 4 or 8 bytes. The bytes 5F 10 14 thus start a
    // 20-character string: type 5, count follows, one-byte integer 0x14.
    if ((m >> 4) != 1 || (m & 15) > 3) return fail("bad count marker"), false;
    size_t sz = size_t{1} << (m & 15);
    if (sz > table_ - *pos - 1) return fail("truncated count"), false;
    *out = be(p_ + *pos + 1, sz);
    *pos += 1 + sz;
    return true;
  }

  // Compares by division, since items comes from the input and items * size could overflow. It
  // must pass before the payload is read; with table_ 50 and pos 40, five 2-byte items fit and six
  // do not.
  bool room(uint64_t pos, uint64_t items, uint64_t size) {
    if (pos > table_ || (size && items > (table_ - pos) / size)) {
      fail("object extends past the object area");
      return false;
    }
    return true;
  }

  // The caller has already covered these bytes with room(). The bound makes idx a valid index into
  // cache_, state_ and size_.
  bool ref(uint64_t pos, uint64_t* idx) {
    *idx = be(p_ + pos, ref_size_);
    if (*idx >= count_) return fail("object reference out of range"), false;
    return true;
  }

  // An index is decoded at most once. Meeting state 1 again means the object contains itself. A
  // failed decode leaves state 1 behind, which has no effect because the failure ends the parse.
  YkTypeRef object(uint64_t idx, int depth) {
    if (state_[idx] == 2) return YkRetain(cache_[idx]);
    if (state_[idx] == 1) return fail("reference cycle");
    if (depth > kYkPropertyListMaxDepth) return fail("nesting too deep");
    state_[idx] = 1;
    YkTypeRef v = decode(idx, depth);
    if (!v) return nullptr;
    state_[idx] = 2;
    cache_[idx] = YkRetain(v);
    // decode() sets the size of containers, so a size still at 0 belongs to a leaf.
    if (!size_[idx]) size_[idx] = 1;
    return v;
  }

  // Adds the expanded size of child (decoded) to the container idx being decoded.
  bool grow(uint64_t idx, uint64_t child) {
    // An array naming a finished 10-node object twice reaches 1 + 10 + 10 = 21, though that object
    // is decoded once. Testing after each child stops the caller's loop as soon as the budget is
    // passed.
    size_[idx] += size_[child];
    if (size_[idx] > budget_) {
      fail("too many objects when shared objects are expanded");
      return false;
    }
    return true;
  }

  YkTypeRef decode(uint64_t idx, int depth) {
    uint64_t pos;
    if (!offset(idx, &pos)) return nullptr;
    uint8_t marker = p_[pos++];
    uint8_t hi = marker >> 4, lo = marker & 15;
    switch (hi) {
      case 0x0:
        if (marker == 0x08) return kYkBooleanFalse;
        if (marker == 0x09) return kYkBooleanTrue;
        return fail("unsupported object type");
      case 0x1: {
        if (lo > 4) return fail("bad integer size");
        size_t sz = size_t{1} << lo;
        if (!room(pos, sz, 1)) return nullptr;
        const uint8_t* b = p_ + pos;
        // Widths 1, 2 and 4 cannot be negative: 10 FF is 255, while 13 followed by eight FF bytes
        // is -1.
        if (sz < 8) return YkNumberCreateUInt64(be(b, sz));
        if (sz == 8) return YkNumberCreateInt64(static_cast<int64_t>(be(b, 8)));
        uint64_t high = be(b, 8), low = be(b + 8, 8);
        if (high == 0) return YkNumberCreateUInt64(low);
        // The high half must be the sign extension of a negative low half. All ones above a low
        // half of 2^63 is -2^63; with the top bit of low clear, the value would lie below that.
        if (high == ~uint64_t{0} && (low >> 63))
          return YkNumberCreateInt64(static_cast<int64_t>(low));
        return fail("integer out of range");
      }
      case 0x2: {
        if (lo == 2) {
          if (!room(pos, 4, 1)) return nullptr;
          uint32_t bits = static_cast<uint32_t>(be(p_ + pos, 4));
          float f;
          memcpy(&f, &bits, 4);
          return YkNumberCreateDouble(f);
        }
        if (lo == 3) {
          if (!room(pos, 8, 1)) return nullptr;
          return YkNumberCreateDouble(be_double(p_ + pos));
        }
        return fail("bad real size");
      }
      case 0x3:
        if (marker != 0x33) return fail("bad date marker");
        if (!room(pos, 8, 1)) return nullptr;
        return YkDateCreate(nullptr, be_double(p_ + pos));
      case 0x4: {
        uint64_t n;
        if (!count(&pos, lo, &n) || !room(pos, n, 1)) return nullptr;
        YkDataRef d = YkDataCreate(nullptr, p_ + pos, static_cast<YkIndex>(n));
        return d ? d : fail("out of memory");
      }
      case 0x5:
      case 0x6: {
        uint64_t n;
        if (!count(&pos, lo, &n) || !room(pos, n, hi == 5 ? 1 : 2)) return nullptr;
        std::string s;
        try {
          if (hi == 5) {
            // Bytes go through append_utf8 one at a time as code points, because make_string
            // requires valid UTF-8 and a raw byte above 7F could break that.
            for (uint64_t i = 0; i < n; i++) append_utf8(&s, p_[pos + i]);
          } else if (!from_utf16_bytes(p_ + pos, n * 2, true, &s)) {
            return fail("string has an unpaired surrogate");
          }
        } catch (...) {
          return fail("out of memory");
        }
        YkStringRef str = make_string(std::move(s));
        return str ? str : fail("out of memory");
      }
      case 0x8: {
        // The nibble is the byte count less one: 81 is followed by a two-byte UID.
        size_t sz = size_t{lo} + 1;
        if (sz > 8) return fail("bad UID size");
        if (!room(pos, sz, 1)) return nullptr;
        return YkUIDCreate(nullptr, be(p_ + pos, sz));
      }
      case 0xA: {
        uint64_t n;
        if (!count(&pos, lo, &n) || !room(pos, n, ref_size_)) return nullptr;
        YkMutableArrayRef a = YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks);
        if (!a) return fail("out of memory");
        size_[idx] = 1;
        for (uint64_t i = 0; i < n; i++) {
          uint64_t child;
          YkTypeRef v = ref(pos + i * ref_size_, &child) ? object(child, depth + 1) : nullptr;
          if (v && !grow(idx, child)) {
            YkRelease(v);
            v = nullptr;
          }
          if (!v) {
            YkRelease(a);
            return nullptr;
          }
          YkArrayAppendValue(a, v);
          YkRelease(v);
          // A count that did not go up reveals a failed append; without this test the array would
          // silently lack an element.
          if (static_cast<uint64_t>(YkArrayGetCount(a)) != i + 1) {
            YkRelease(a);
            return fail("out of memory");
          }
        }
        return a;
      }
      case 0xD: {
        uint64_t n;
        // The n key references come first, then the n value references, so pair i sits at
        // positions i and n + i. With n 3 and 1-byte references, the second value is at pos + 4.
        if (!count(&pos, lo, &n) || !room(pos, n, 2 * static_cast<uint64_t>(ref_size_)))
          return nullptr;
        YkMutableDictionaryRef d = YkDictionaryCreateMutable(
            nullptr, 0, &kYkTypeDictionaryKeyCallBacks, &kYkTypeDictionaryValueCallBacks);
        if (!d) return fail("out of memory");
        size_[idx] = 1;
        for (uint64_t i = 0; i < n; i++) {
          uint64_t ki, vi;
          YkTypeRef k = ref(pos + i * ref_size_, &ki) ? object(ki, depth + 1) : nullptr;
          if (k && kind_of(k) != Kind::kString) {
            YkRelease(k);
            k = nullptr;
            fail("dictionary key is not a string");
          }
          if (k && !grow(idx, ki)) {
            YkRelease(k);
            k = nullptr;
          }
          YkTypeRef v = k && ref(pos + (n + i) * ref_size_, &vi) ? object(vi, depth + 1) : nullptr;
          if (v && !grow(idx, vi)) {
            YkRelease(v);
            v = nullptr;
          }
          if (v) YkDictionarySetValue(d, k, v);
          YkRelease(k);
          YkRelease(v);
          if (!v) {
            YkRelease(d);
            return nullptr;
          }
        }
        return d;
      }
      default:
        return fail("unsupported object type");
    }
  }

  const uint8_t* p_;
  size_t n_;
  unsigned off_size_ = 0, ref_size_ = 0;
  uint64_t count_ = 0, table_ = 0;
  std::vector<YkTypeRef> cache_;
  std::vector<uint8_t> state_;  // 0 unread, 1 being read, 2 done
  std::vector<uint64_t> size_;  // expanded node count of each decoded object
  uint64_t budget_ = 0;
};

// ---- writer

class BinaryWriter {
 public:
  std::string err;

  // flatten() numbers the objects before encode() runs, because a container is written as indices
  // of objects that may come later, and the index width depends on their total. The root is
  // visited first and so has index 0, which the trailer names as the top object. out is appended
  // to only after everything is built.
  bool write(YkTypeRef root, std::string* out) {
    if (flatten(root) == kBad) return false;
    ref_size_ = size_for(objects_.size());
    std::string body = "bplist00";
    std::vector<uint64_t> offsets;
    offsets.reserve(objects_.size());
    for (auto* o : objects_) {
      offsets.push_back(body.size());
      encode(o, &body);
    }
    uint64_t table = body.size();
    // table is larger than any object offset, so a width that holds it holds them all.
    unsigned off_size = size_for(table);
    for (uint64_t off : offsets) put_be(&body, off, off_size);
    std::string trailer(6, '\0');
    trailer.push_back(static_cast<char>(off_size));
    trailer.push_back(static_cast<char>(ref_size_));
    put_be(&trailer, objects_.size(), 8);
    put_be(&trailer, 0, 8);
    put_be(&trailer, table, 8);
    *out += body;
    *out += trailer;
    return true;
  }

 private:
  static constexpr size_t kBad = ~size_t{0};

  // Smallest of the widths 1, 2, 4 and 8 that holds v: 255 takes one byte, 256 two, 65536 four.
  static unsigned size_for(uint64_t v) {
    if (v < (1u << 8)) return 1;
    if (v < (1u << 16)) return 2;
    if (v < (uint64_t{1} << 32)) return 4;
    return 8;
  }

  static void put_be(std::string* s, uint64_t v, unsigned n) {
    for (unsigned i = n; i-- > 0;) s->push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }

  // Assigns indices depth first, parents before children, and returns the index or kBad. Objects
  // are merged by address, strings also by text; two separate but equal numbers are written twice.
  size_t flatten(YkTypeRef o) {
    auto it = ids_.find(o);
    if (it != ids_.end()) {
      if (it->second == kBad) err = "reference cycle";
      return it->second;
    }
    if (kind_of(o) == Kind::kString) {
      // A second string with the same text takes the first one's index and gets no entry in ids_,
      // which is why id_of() looks strings up by text.
      auto s = strings_.find(static_cast<YkStringRef>(o)->utf8);
      if (s != strings_.end()) return s->second;
    }
    size_t id = objects_.size();
    objects_.push_back(o);
    Kind k = kind_of(o);
    if (k == Kind::kString) strings_.emplace(static_cast<YkStringRef>(o)->utf8, id);
    if (k != Kind::kArray && k != Kind::kDictionary) {
      ids_.emplace(o, id);
      return id;
    }
    // Reaching an object that still has this mark means it contains itself; the real index
    // replaces the mark once the children are done.
    ids_.emplace(o, kBad);  // in progress
    if (k == Kind::kArray) {
      for (auto* v : static_cast<YkArrayRef>(o)->items)
        if (flatten(v) == kBad) return kBad;
    } else {
      for (auto& [key, v] : sorted(static_cast<YkDictionaryRef>(o)))
        if (flatten(key) == kBad) return kBad;
      for (auto& [key, v] : sorted(static_cast<YkDictionaryRef>(o)))
        if (flatten(v) == kBad) return kBad;
    }
    ids_[o] = id;
    return id;
  }

  static std::vector<std::pair<const void*, const void*>> sorted(YkDictionaryRef d) {
    // Copies the pointers without retaining them, so d must outlive the result. Ordering by key
    // text makes the output independent of insertion order. The comparison needs string keys,
    // which write_binary has checked.
    auto items = d->entries;
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
      return static_cast<YkStringRef>(a.first)->utf8 < static_cast<YkStringRef>(b.first)->utf8;
    });
    return items;
  }

  size_t id_of(YkTypeRef o) {
    if (kind_of(o) == Kind::kString) return strings_.at(static_cast<YkStringRef>(o)->utf8);
    return ids_.at(o);
  }

  // Counts up to 14 fit in the marker; 15 announces an integer object. A 300-byte data object
  // starts 4F 11 01 2C.
  static void marker(std::string* s, uint8_t type, uint64_t n) {
    if (n < 15) {
      s->push_back(static_cast<char>((type << 4) | n));
      return;
    }
    s->push_back(static_cast<char>((type << 4) | 15));
    unsigned sz = size_for(n);
    s->push_back(static_cast<char>(0x10 | (sz == 1 ? 0 : sz == 2 ? 1 : sz == 4 ? 2 : 3)));
    put_be(s, n, sz);
  }

  static void put_double(std::string* s, uint8_t m, double d) {
    uint64_t bits;
    memcpy(&bits, &d, 8);
    s->push_back(static_cast<char>(m));
    put_be(s, bits, 8);
  }

  void encode(YkTypeRef o, std::string* s) {
    switch (kind_of(o)) {
      case Kind::kBoolean:
        s->push_back(static_cast<YkBooleanRef>(o)->value ? '\x09' : '\x08');
        return;
      case Kind::kNumber: {
        auto* n = static_cast<YkNumberRef>(o);
        if (n->is_real) return put_double(s, 0x23, n->d);
        __int128 v = n->i;
        // Negative values take the 8-byte form, since shorter ones are read back as unsigned.
        if (v < 0) {
          s->push_back('\x13');
          put_be(s, static_cast<uint64_t>(static_cast<int64_t>(v)), 8);
        } else if (v < (1 << 8)) {
          s->push_back('\x10');
          put_be(s, static_cast<uint64_t>(v), 1);
        } else if (v < (1 << 16)) {
          s->push_back('\x11');
          put_be(s, static_cast<uint64_t>(v), 2);
        } else if (v < (static_cast<__int128>(1) << 32)) {
          s->push_back('\x12');
          put_be(s, static_cast<uint64_t>(v), 4);
        } else if (v < (static_cast<__int128>(1) << 63)) {
          s->push_back('\x13');
          put_be(s, static_cast<uint64_t>(v), 8);
        } else {
          // From 2^63 up, 8 bytes would be read back as negative, so the value goes into the low
          // half of a 16-byte integer with a zero high half.
          s->push_back('\x14');
          put_be(s, 0, 8);
          put_be(s, static_cast<uint64_t>(v), 8);
        }
        return;
      }
      case Kind::kDate:
        return put_double(s, 0x33, static_cast<YkDateRef>(o)->at);
      case Kind::kData: {
        auto& b = static_cast<YkDataRef>(o)->bytes;
        marker(s, 4, b.size());
        s->append(reinterpret_cast<const char*>(b.data()), b.size());
        return;
      }
      case Kind::kString: {
        const std::string& t = static_cast<YkStringRef>(o)->utf8;
        if (is_ascii(t)) {
          marker(s, 5, t.size());
          *s += t;
        } else {
          // The count is in 16-bit units, so a character stored as a surrogate pair counts as two.
          std::u16string u = to_utf16(t);
          marker(s, 6, u.size());
          for (char16_t c : u) put_be(s, c, 2);
        }
        return;
      }
      case Kind::kUID: {
        uint64_t v = static_cast<YkUIDRef>(o)->value;
        unsigned sz = size_for(v);
        s->push_back(static_cast<char>(0x80 | (sz - 1)));
        put_be(s, v, sz);
        return;
      }
      case Kind::kArray: {
        auto* a = static_cast<YkArrayRef>(o);
        marker(s, 0xA, a->items.size());
        for (auto* v : a->items) put_be(s, id_of(v), ref_size_);
        return;
      }
      case Kind::kDictionary: {
        auto items = sorted(static_cast<YkDictionaryRef>(o));
        marker(s, 0xD, items.size());
        // Keys and values come from the one sorted list, which keeps pair i at positions i and n +
        // i as the reader expects.
        for (auto& kv : items) put_be(s, id_of(kv.first), ref_size_);
        for (auto& kv : items) put_be(s, id_of(kv.second), ref_size_);
        return;
      }
      default:
        // Not reached after check_plist, which refuses other kinds.
        return;
    }
  }

  std::vector<YkTypeRef> objects_;
  std::unordered_map<YkTypeRef, size_t> ids_;
  std::unordered_map<std::string, size_t> strings_;
  unsigned ref_size_ = 1;
};

}  // namespace

YkTypeRef read_binary(const uint8_t* data, size_t len, std::string* err) {
  BinaryReader r(data, len);
  YkTypeRef v = r.parse();
  if (!v) *err = "binary: " + r.err;
  return v;
}

bool write_binary(YkTypeRef plist, std::string* out, std::string* err) {
  // The writer casts by kind and treats keys as strings without testing, so the list has to pass
  // first. UIDs are allowed because this format can hold them.
  if (!check_plist(plist, true, err)) return false;
  BinaryWriter w;
  try {
    if (!w.write(plist, out)) {
      *err = w.err;
      return false;
    }
  } catch (...) {
    *err = "out of memory";
    return false;
  }
  return true;
}

}  // namespace orv::yk
