// Values of report bodies.
//
// A report body is handed over as a sequence of dictionaries (see report.h). Value is the
// small tree those dictionaries are built from: null, boolean, signed and unsigned 64-bit
// integers, doubles, UTF-8 strings, arrays and dictionaries. A dictionary keeps its entries
// in the order they were set (setting an existing key replaces the value in place) and its
// keys are either strings or numbers: the numbers are the body stream's control keys
// (kOpenObject 3041, kCloseObject 3040, kMark 3043) that the report writer interprets.
// Values are plain copyable C++ objects owned by whoever holds them.
#pragma once

#include <stdint.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace orv::report {

constexpr int64_t kCloseObject = 3040;
constexpr int64_t kOpenObject = 3041;
constexpr int64_t kMark = 3043;

class Value;

struct Key {
  bool numeric = false;
  int64_t num = 0;
  std::string str;
  Key() = default;
  Key(const char* s) : str(s) {}
  Key(std::string s) : str(std::move(s)) {}
  static Key number(int64_t n) {
    Key k;
    k.numeric = true;
    k.num = n;
    return k;
  }
  bool operator==(const Key& o) const {
    return numeric == o.numeric && (numeric ? num == o.num : str == o.str);
  }
};

using Array = std::vector<Value>;

class Dict {
 public:
  // Sets key to v: replaces an existing entry in place, else appends.
  Dict& set(const Key& key, Value v);
  // The value of key, or nullptr.
  const Value* get(const Key& key) const;
  Value* get(const Key& key);
  bool has(const Key& key) const { return get(key) != nullptr; }
  // Defined below Value: the entries' type must be complete first.
  bool empty() const;
  size_t size() const;
  const std::vector<std::pair<Key, Value>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<Key, Value>> entries_;
};

class Value {
 public:
  enum class Type { kNull, kBool, kInt, kUInt, kDouble, kString, kArray, kDict };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : type_(Type::kBool), i_(b) {}
  Value(int v) : type_(Type::kInt), i_(v) {}
  Value(long v) : type_(Type::kInt), i_(v) {}
  Value(long long v) : type_(Type::kInt), i_(v) {}
  Value(unsigned v) : type_(Type::kUInt), u_(v) {}
  Value(unsigned long v) : type_(Type::kUInt), u_(v) {}
  Value(unsigned long long v) : type_(Type::kUInt), u_(v) {}
  Value(double d) : type_(Type::kDouble), d_(d) {}
  Value(const char* s) : type_(Type::kString), s_(s ? s : "") {}
  Value(std::string s) : type_(Type::kString), s_(std::move(s)) {}
  Value(Array a) : type_(Type::kArray), a_(std::make_shared<Array>(std::move(a))) {}
  Value(Dict d) : type_(Type::kDict), d2_(std::make_shared<Dict>(std::move(d))) {}

  Type type() const { return type_; }
  bool is_null() const { return type_ == Type::kNull; }
  bool is_string() const { return type_ == Type::kString; }
  bool is_dict() const { return type_ == Type::kDict; }
  bool is_array() const { return type_ == Type::kArray; }
  bool is_number() const {
    return type_ == Type::kInt || type_ == Type::kUInt || type_ == Type::kDouble ||
           type_ == Type::kBool;
  }
  bool as_bool() const;  // numbers: non-zero; strings/containers: false
  int64_t as_int() const;
  uint64_t as_uint() const;
  double as_double() const;
  const std::string& as_string() const { return s_; }
  // Containers are shared between copies until changed (copy on write).
  const Array& as_array() const;
  const Dict& as_dict() const;
  Array& mutable_array();
  Dict& mutable_dict();

 private:
  Type type_ = Type::kNull;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  double d_ = 0;
  std::string s_;
  std::shared_ptr<Array> a_;
  std::shared_ptr<Dict> d2_;
};

inline bool Dict::empty() const { return entries_.empty(); }
inline size_t Dict::size() const { return entries_.size(); }

}  // namespace orv::report
