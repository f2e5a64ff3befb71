// Holds an open Qit file with its root object and enumerator, and frees them on every way
// out (enumerator, root object, file, in that order).
#pragma once

#include "update/plugin/platform/qit.h"

namespace suvel {

struct QitHold {
  QITQitRef qit = nullptr;
  QITFSObjectRef root = nullptr;
  QITQitEnumeratorRef e = nullptr;
  QitHold() = default;
  QitHold(const QitHold&) = delete;
  QitHold& operator=(const QitHold&) = delete;
  ~QitHold() {
    if (e != nullptr) QITQitEnumeratorFree(e);
    if (root != nullptr) QITFSObjectFree(root);
    if (qit != nullptr) QITQitFree(qit);
  }
};

}  // namespace suvel
