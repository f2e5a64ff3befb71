#include "platform/report/value.h"

namespace orv::report {

Dict& Dict::set(const Key& key, Value v) {
  for (auto& e : entries_) {
    if (e.first == key) {
      e.second = std::move(v);
      return *this;
    }
  }
  entries_.emplace_back(key, std::move(v));
  return *this;
}

const Value* Dict::get(const Key& key) const {
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

Value* Dict::get(const Key& key) {
  for (auto& e : entries_)
    if (e.first == key) return &e.second;
  return nullptr;
}

bool Value::as_bool() const {
  switch (type_) {
    case Type::kBool:
    case Type::kInt:
      return i_ != 0;
    case Type::kUInt:
      return u_ != 0;
    case Type::kDouble:
      return d_ != 0;
    default:
      return false;
  }
}

int64_t Value::as_int() const {
  switch (type_) {
    case Type::kBool:
    case Type::kInt:
      return i_;
    case Type::kUInt:
      return static_cast<int64_t>(u_);
    case Type::kDouble:
      return static_cast<int64_t>(d_);
    default:
      return 0;
  }
}

uint64_t Value::as_uint() const {
  switch (type_) {
    case Type::kBool:
    case Type::kInt:
      return static_cast<uint64_t>(i_);
    case Type::kUInt:
      return u_;
    case Type::kDouble:
      return d_ < 0 ? 0 : static_cast<uint64_t>(d_);
    default:
      return 0;
  }
}

double Value::as_double() const {
  switch (type_) {
    case Type::kBool:
    case Type::kInt:
      return static_cast<double>(i_);
    case Type::kUInt:
      return static_cast<double>(u_);
    case Type::kDouble:
      return d_;
    default:
      return 0;
  }
}

const Array& Value::as_array() const {
  static const Array kEmpty;
  return a_ ? *a_ : kEmpty;
}

const Dict& Value::as_dict() const {
  static const Dict kEmpty;
  return d2_ ? *d2_ : kEmpty;
}

Array& Value::mutable_array() {
  if (type_ != Type::kArray) *this = Value(Array{});
  if (a_.use_count() > 1) a_ = std::make_shared<Array>(*a_);
  return *a_;
}

Dict& Value::mutable_dict() {
  if (type_ != Type::kDict) *this = Value(Dict{});
  if (d2_.use_count() > 1) d2_ = std::make_shared<Dict>(*d2_);
  return *d2_;
}

}  // namespace orv::report
