// JSON text of report values, and the writer of a report body stream.
//
// to_json() writes one value: strings are escaped (bytes that are not valid UTF-8 become
// U+FFFD, control characters \uXXXX), numbers as decimal integers or the shortest exact
// double ("null" for NaN and infinities), numeric dictionary keys as their decimal text.
//
// BodyWriter turns the sequence of body dictionaries into one JSON object, written as it
// comes (nothing but the open objects' mark tables is kept):
//   - every string-keyed entry of a dictionary becomes a member of the current object, in
//     order (the top-level object at first);
//   - {3041: "name"} opens a member object "name" and makes it the current object; the
//     entries of later dictionaries land in it until {3040: ""} closes it (a close at the top
//     level is ignored; objects still open at finish() are closed);
//   - a 3043 entry marks the other entries of its dictionary: its number is recorded for each
//     of their names, and when the object they landed in closes, the member "@marks" is
//     written into it: {"<name>": <mark>, ...} in the order the entries came;
//   - other numeric keys are written as members named by their decimal text.
// Nesting of opened objects is limited to kMaxOpen; deeper opens are written as plain
// members. The writer never fails on a value; I/O errors are reported by ok().
#pragma once

#include <stdio.h>

#include <string>
#include <vector>

#include "platform/report/value.h"

namespace orv::report {

void to_json(const Value& v, std::string* out);
std::string to_json(const Value& v);
void json_string(const std::string& s, std::string* out);

class BodyWriter {
 public:
  static constexpr size_t kMaxOpen = 16;
  explicit BodyWriter(FILE* f) : f_(f) {}
  void begin();
  void write(const Dict& d);
  void finish();
  bool ok() const { return ok_; }

 private:
  struct Level {
    bool first = true;
    std::vector<std::pair<std::string, Value>> marks;
  };
  void member(const std::string& name, const Value& v);
  void close_level();
  void put(const std::string& s);
  FILE* f_;
  bool ok_ = true;
  bool begun_ = false;
  std::vector<Level> levels_;
};

}  // namespace orv::report
