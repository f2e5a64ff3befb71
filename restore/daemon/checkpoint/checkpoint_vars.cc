// The checkpoint NVRAM variables: the table, the typed store of a chassis, the text forms,
// the flush through the NVRAM service, the collection of values found in NVRAM and their
// deletion. Every function runs under the chassis lock (ENGINE) or on the monitor's thread.
//
// A flush writes only what changed: a dirty variable whose text equals the text last
// written for it is marked clean without running anything.
//
// Every variable is written to NVRAM itself (and, as every set, to the NVRAM service's
// shadow record). The table's shadow-only column is kept as data but not applied: the
// step, anomaly and simulator variables must be readable from NVRAM after a restart, for
// the collection's required variables, the monitor's view of the engine's steps and the
// simulator's commands armed for the next run.
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <set>

#include "platform/plist/yk_ref.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/checkpoint/checkpoint_chassis.h"
#include "restore/daemon/storage/nvram.h"

using orv::yk::adopt;

const checkpoint_nvram_var_t kCheckpointVars[kCheckpointVarCount] = {
    {"restore-unused", "ota-unused", 0, 0, 0, 0},
    {"auto-boot", "auto-boot", 1, 1, 4, 0},
    {"boot-command", "boot-command", 2, 1, 3, 0},
    {"upgrade-retry", "upgrade-retry", 3, 1, 2, 0},
    {"ota-uuid", "ota-uuid", 4, 1, 2, 0},
    {"restore-outcome", "ota-outcome", 5, 1, 1, 0},
    {"restore-reboot-retry-enabled", "ota-retry-enabled", 6, 1, 0, 0},
    {"restore-reboot-retry-zone", "ota-reboot-retry-zone", 7, 1, 0, 0},
    {"restore-anomalies", "ota-anomalies", 8, 5, 0, 1},
    {"restore-child-failures", "ota-child-failures", 9, 4, 0, 0},
    {"restore-step-monitor", "ota-step-monitor", 22, 2, 0, 1},
    {"restore-step-ids", "ota-step-ids", 23, 6, 0, 1},
    {"restore-step-names", "ota-step-names", 24, 5, 0, 1},
    {"restore-step-results", "ota-step-results", 25, 8, 0, 1},
    {"restore-step-warnings", "ota-step-warnings", 26, 7, 0, 1},
    {"restore-step-codes", "ota-step-codes", 27, 8, 0, 1},
    {"restore-step-domains", "ota-step-domains", 28, 7, 0, 1},
    {"restore-step-error", "ota-step-error", 29, 2, 0, 1},
    {"restore-step-uptime", "ota-step-uptime", 30, 3, 0, 1},
    {"restore-step-battery-level", "ota-step-battery-level", 31, 3, 0, 1},
    {"restore-step-external-power", "ota-step-external-power", 32, 3, 0, 1},
    {"restore-step-user-progress", "ota-step-user-progress", 33, 3, 0, 1},
    {"restore-retry-monitor", "ota-retry-monitor", 22, 2, 0, 1},
    {"restore-retry-ids", "ota-retry-ids", 23, 6, 0, 1},
    {"restore-retry-names", "ota-retry-names", 24, 5, 0, 1},
    {"restore-retry-results", "ota-retry-results", 25, 8, 0, 1},
    {"restore-retry-warnings", "ota-retry-warnings", 26, 7, 0, 1},
    {"restore-retry-codes", "ota-retry-codes", 27, 8, 0, 1},
    {"restore-retry-domains", "ota-retry-domains", 28, 7, 0, 1},
    {"restore-retry-error", "ota-retry-error", 29, 2, 0, 1},
    {"restore-retry-uptime", "ota-retry-uptime", 30, 3, 0, 1},
    {"restore-retry-battery-level", "ota-retry-battery-level", 31, 3, 0, 1},
    {"restore-retry-external-power", "ota-retry-external-power", 32, 3, 0, 1},
    {"restore-retry-user-progress", "ota-retry-user-progress", 33, 3, 0, 1},
    {"restore-perform-shutdown", "ota-perform-shutdown", 34, 1, 0, 0},
    {"restore-sim-command", "ota-sim-command", 35, 1, 0, 1},
    {"restore-sim-repeat", "ota-sim-repeat", 36, 1, 0, 1},
    {"restore-sim-step", "ota-sim-step", 37, 1, 0, 1},
    {"restore-sim-retry-command", "ota-sim-retry-command", 38, 1, 0, 1},
    {"restore-sim-retry-repeat", "ota-sim-retry-repeat", 36, 1, 0, 1},
    {"restore-sim-retry-step", "ota-sim-retry-step", 37, 1, 0, 1},
    {"restore-sim-late-nvram", "ota-sim-late-nvram", 41, 1, 0, 1},
};

namespace {

std::atomic<uint64_t> g_nvram_writes{0};
std::atomic<uint64_t> g_deletes{0};

// Names this process handed to the NVRAM service (their shadow copies may exist).
std::mutex g_given_mu;
std::set<std::string> g_given;

void NoteGiven(const char* name) {
  std::lock_guard<std::mutex> g(g_given_mu);
  g_given.insert(name);
}

bool Given(const char* name) {
  std::lock_guard<std::mutex> g(g_given_mu);
  return g_given.count(name) != 0;
}

void Lost(checkpoint_chassis_t* c, const char* op, const char* reason) {
  if (c->lost_count++ == 0) {
    checkpoint_internal_error("checkpoint_nvram_store_lost",
                              "{%s} tracking information lost on store [%s]\n", op, reason);
  }
}

CheckpointSlot* Slot(checkpoint_chassis_t* c, uint32_t id) {
  uint32_t a = checkpoint_nvram_adjust_id(c, id);
  CheckpointSlot* s = &c->slots[a];
  return s->has_value ? s : nullptr;
}

std::string Tail(const std::string& s, size_t n) { return s.substr(s.size() - n); }

}  // namespace

std::string checkpoint_bounded_list(const std::vector<std::string>& elements) {
  std::string text = "{";
  bool first = true;
  for (const std::string& e : elements) {
    size_t len = text.size() + e.size() + (first ? 0 : 1);
    if (len > 127) continue;
    if (!first) text += ";";
    text += e;
    first = false;
  }
  text += "}";
  return text;
}

uint32_t checkpoint_nvram_adjust_id(checkpoint_chassis_t* c, uint32_t id) {
  if (id >= kCheckpointVarCount) {
    checkpoint_internal_error("checkpoint_nvram_adjust_id", "invalid variable ID=%d\n",
                              static_cast<int>(id));
    return 0;
  }
  return c->reboot_retry ? kCheckpointVars[id].retry_slot : id;
}

const char* checkpoint_get_nvram_name(checkpoint_chassis_t* c, uint32_t id) {
  if (id >= kCheckpointVarCount) {
    checkpoint_internal_error("checkpoint_get_nvram_name", "invalid variable ID=%d\n",
                              static_cast<int>(id));
    id = 0;
  }
  return c->purpose == RESTORE ? kCheckpointVars[id].restore_name : kCheckpointVars[id].update_name;
}

void checkpoint_init_alloc_context(checkpoint_chassis_t* c) {
  for (uint32_t i = 0; i < kCheckpointVarCount; i++) {
    CheckpointSlot& s = c->slots[i];
    s = CheckpointSlot();
    s.type = kCheckpointVars[i].type;
    if (s.type > 8) {
      checkpoint_internal_error("checkpoint_init_alloc_context",
                                "unknown field type (%d) for NVRAM ID %d\n",
                                static_cast<int>(s.type), static_cast<int>(i));
      continue;
    }
    s.has_value = true;
  }
  c->pre.kind = 1;
  c->post.kind = 2;
}

void checkpoint_nvram_store_string(checkpoint_chassis_t* c, uint32_t id, const char* text) {
  CheckpointSlot* s = Slot(c, id);
  if (s == nullptr || s->type != 1) {
    return Lost(c, "checkpoint_nvram_store_string", "wrong type or internalStore.string == NULL");
  }
  if (text != nullptr) {
    s->str = text;
  } else {
    s->str.reset();
  }
  s->dirty = true;
}

void checkpoint_set_var(checkpoint_chassis_t* c, uint32_t id, const char* text) {
  checkpoint_nvram_store_string(c, id, text);
}

void checkpoint_nvram_store_by_id(checkpoint_chassis_t* c, uint32_t id, uint32_t key,
                                  const char* text) {
  CheckpointSlot* s = Slot(c, id);
  if (s == nullptr) return Lost(c, "checkpoint_nvram_store_by_id", "dest_store == NULL");
  if (s->type == 2) {
    s->key = key;
    if (text != nullptr) {
      s->str = text;
    } else {
      s->str.reset();
    }
    s->dirty = true;
    return;
  }
  if (s->type == 5) {
    // A pair is free while it holds no string: the anomalies' first key is 0, and taking
    // "key 0" as free would let the second anomaly overwrite the first.
    for (auto& p : s->pairs) {
      if (p.s) continue;
      p.key = key;
      p.s = std::string(text != nullptr ? text : "");
      s->dirty = true;
      return;
    }
  }
  Lost(c, "checkpoint_nvram_store_by_id", "dest == NULL");
}

void checkpoint_nvram_store_by_id_int(checkpoint_chassis_t* c, uint32_t id, uint32_t key,
                                      int32_t value) {
  CheckpointSlot* s = Slot(c, id);
  if (s != nullptr && s->type == 6) {
    for (auto& p : s->pairs) {
      if (p.key != 0) continue;
      p.key = key;
      p.v = value;
      s->dirty = true;
      return;
    }
  }
  Lost(c, "checkpoint_nvram_store_by_id_int", s == nullptr ? "dest_store == NULL" : "dest == NULL");
}

void checkpoint_nvram_store_long(checkpoint_chassis_t* c, uint32_t id, long value) {
  CheckpointSlot* s = Slot(c, id);
  if (s == nullptr || s->type != 3) {
    return Lost(c, "checkpoint_nvram_store_long", "wrong type or internalStore.longVal == NULL");
  }
  s->lval = value;
  s->dirty = true;
}

namespace {

CheckpointSlot::Row* FindRow(CheckpointSlot* s, uint32_t key) {
  for (auto& r : s->rows) {
    if (r.key == key) return &r;
  }
  for (auto& r : s->rows) {
    if (r.key == 0) {
      r.key = key;
      return &r;
    }
  }
  return nullptr;
}

}  // namespace

void checkpoint_nvram_store_by_id_try_int(checkpoint_chassis_t* c, uint32_t id, uint32_t key,
                                          int index, int32_t value) {
  CheckpointSlot* s = Slot(c, id);
  if (s == nullptr || s->type != 8) {
    return Lost(c, "checkpoint_nvram_store_by_id_try_int", "dest_store == NULL");
  }
  CheckpointSlot::Row* r = index >= 0 && index <= 7 ? FindRow(s, key) : nullptr;
  if (r == nullptr) return Lost(c, "checkpoint_nvram_store_by_id_try_int", "dest == NULL");
  r->v[index] = value;
  r->present[index] = true;
  s->dirty = true;
}

void checkpoint_nvram_store_by_id_try(checkpoint_chassis_t* c, uint32_t id, uint32_t key, int index,
                                      const char* text) {
  CheckpointSlot* s = Slot(c, id);
  if (s == nullptr || s->type != 7) {
    return Lost(c, "checkpoint_nvram_store_by_id_try", "dest_store == NULL");
  }
  CheckpointSlot::Row* r = index >= 0 && index <= 7 ? FindRow(s, key) : nullptr;
  if (r == nullptr) return Lost(c, "checkpoint_nvram_store_by_id_try", "dest == NULL");
  r->s[index] = std::string(text != nullptr ? text : "");
  s->dirty = true;
}

void checkpoint_nvram_store_by_boot(checkpoint_chassis_t* c, int which, const char* text) {
  CheckpointSlot* s = Slot(c, kVarChildFailures);
  if (s == nullptr || s->type != 4 || which < 0 || which > 1) {
    return Lost(c, "checkpoint_nvram_store_by_boot",
                "wrong type or internalStore.byBoot == NULL or boot_type out-of-range");
  }
  auto& dst = which == 0 ? s->initial : s->retry;
  if (text != nullptr) {
    dst = text;
  } else {
    dst.reset();
  }
  s->dirty = true;
}

void checkpoint_nvram_remove(checkpoint_chassis_t* c, uint32_t id, uint32_t key) {
  CheckpointSlot* s = Slot(c, id);
  if (s != nullptr && (s->type == 5 || s->type == 6)) {
    for (int i = 0; i < 8; i++) {
      if (s->pairs[i].key != key) continue;
      for (int j = i; j < 7; j++) s->pairs[j] = s->pairs[j + 1];
      s->pairs[7] = CheckpointSlot::Pair();
      s->dirty = true;
      return;
    }
  }
  if (c->lost_count++ == 0) {
    checkpoint_internal_error("checkpoint_nvram_remove_lost",
                              "{%s} tracking information lost on remove [%s]\n",
                              "checkpoint_nvram_remove", "not removed");
  }
}

std::optional<std::string> checkpoint_nvram_format(checkpoint_chassis_t* c, uint32_t id) {
  CheckpointSlot* s = Slot(c, id);
  if (s == nullptr) return std::nullopt;
  std::vector<std::string> el;
  switch (s->type) {
    case 0:
      return std::string("UNKNOWN");
    case 1:
      if (!s->str) return std::nullopt;
      if (s->str->size() > 256) return "~" + Tail(*s->str, 255);
      return *s->str;
    case 2:
      if (!s->str) return std::nullopt;
      if (s->str->size() > 242)
        return tolvar::CheckpointFormat("{0x%08X:\"~%s\"}", s->key, Tail(*s->str, 241).c_str());
      return tolvar::CheckpointFormat("{0x%08X:\"%s\"}", s->key, s->str->c_str());
    case 3:
      return tolvar::CheckpointFormat("%ld", s->lval);
    case 4:
      if (s->initial)
        el.push_back(tolvar::CheckpointFormat("%s:%s", "initial", s->initial->c_str()));
      if (s->retry) el.push_back(tolvar::CheckpointFormat("%s:%s", "retry", s->retry->c_str()));
      return checkpoint_bounded_list(el);
    case 5:
      for (auto& p : s->pairs) {
        if (p.s) el.push_back(tolvar::CheckpointFormat("0x%08X:%s", p.key, p.s->c_str()));
      }
      return checkpoint_bounded_list(el);
    case 6:
      for (auto& p : s->pairs) {
        if (p.key != 0) el.push_back(tolvar::CheckpointFormat("0x%08X:%d", p.key, p.v));
      }
      return checkpoint_bounded_list(el);
    case 7:
    case 8:
      for (auto& r : s->rows) {
        if (r.key == 0) continue;
        std::vector<std::string> inner;
        for (int i = 0; i < 8; i++) {
          if (s->type == 7 && r.s[i])
            inner.push_back(tolvar::CheckpointFormat("%d:\"%s\"", i, r.s[i]->c_str()));
          if (s->type == 8 && r.present[i])
            inner.push_back(tolvar::CheckpointFormat("%d:%d", i, r.v[i]));
        }
        el.push_back(
            tolvar::CheckpointFormat("0x%08X:%s", r.key, checkpoint_bounded_list(inner).c_str()));
      }
      return checkpoint_bounded_list(el);
  }
  return std::nullopt;
}

void checkpoint_request_sync(checkpoint_chassis_t* c, const char* reason) {
  c->sync_pending = true;
  c->sync_reason = reason != nullptr ? reason : "";
}

bool checkpoint_nvram_delete_var(checkpoint_chassis_t* c, uint32_t id, bool boot_allowed,
                                 bool quiet) {
  if (id >= kCheckpointVarCount) {
    checkpoint_internal_error("checkpoint_nvram_delete_var", "invalid delete of NVRAM ID %u\n", id);
    return false;
  }
  uint32_t cls = kCheckpointVars[id].boot_class;
  if (!boot_allowed && cls >= 2 && cls <= 4) {
    checkpoint_internal_error("checkpoint_nvram_delete_var",
                              "invalid delete of BOOT-CONTROL NVRAM ID %u\n", id);
    return false;
  }
  const char* name = checkpoint_get_nvram_name(c, id);
  c->written[id].reset();
  bool ok = checkpoint_delete_nvram_name(name);
  if (!ok && !quiet) {
    checkpoint_internal_error("checkpoint_nvram_delete_var", "unable to delete NVRAM variable %s\n",
                              name);
  }
  return ok;
}

bool checkpoint_delete_nvram_name(const char* name) {
  auto n = adopt(YkStringCreateWithCString(kYkAllocatorDefault, name, kYkStringEncodingUTF8));
  if (!n) return false;
  // Nothing to delete: not in NVRAM, never given to the service by this process (so no
  // shadow copy of ours), and no shadow file that could hold an earlier boot's copy.
  if (!Given(name)) {
    auto present = adopt(tolvar_copy_NVRAM_variable(n, nullptr));
    auto shadow = adopt(tolvar_copy_NVRAM_variable(YKSTR("tolvar-nvram-shadow-path"), nullptr));
    if (!present && !shadow) return true;
  }
  g_deletes++;
  YkErrorRef err = nullptr;
  bool ok = tolvar_delete_NVRAM_variable(n, &err);
  YkRelease(err);
  return ok;
}

const char* checkpoint_collected(const CheckpointCollection* collection, uint32_t id) {
  if (collection == nullptr || id >= kCheckpointVarCount || !collection->values[id]) return nullptr;
  return collection->values[id]->c_str();
}

void checkpoint_nvram_delete_empty_dict(checkpoint_chassis_t* c, uint32_t id,
                                        CheckpointCollection* collection) {
  const char* v = checkpoint_collected(collection, id);
  if (v != nullptr && strcmp(v, "{}") == 0) checkpoint_nvram_delete_var(c, id, false, true);
}

namespace {

const char* CollectionName(int kind) {
  return kind == 1 ? "Pre-existing" : kind == 2 ? "Post-engines" : "Unknown";
}

}  // namespace

void checkpoint_nvram_collect_var(checkpoint_chassis_t* c, CheckpointCollection* collection,
                                  uint32_t id) {
  const char* name = checkpoint_get_nvram_name(c, id);
  const char* fn = "checkpoint_nvram_collect_var";
  auto n = adopt(YkStringCreateWithCString(kYkAllocatorDefault, name, kYkStringEncodingUTF8));
  YkErrorRef err = nullptr;
  auto v = adopt(tolvar_copy_NVRAM_variable(n, &err));
  if (err != nullptr) {
    YkRelease(err);
    if (!v) {
      checkpoint_internal_error(fn, "failed to read %s\n", name);
      return;
    }
  }
  if (!v) return;
  std::string text;
  if (YkStringRef s = orv::yk::as_string(v.get())) {
    text = orv::yk::utf8(s);
  } else if (YkNumberRef num = orv::yk::as_number(v.get())) {
    int64_t x = 0;
    if (YkNumberIsFloatType(num)) {
      checkpoint_internal_error(fn, "number that is not an int %s\n", name);
      return;
    }
    if (!YkNumberGetValue(num, kYkNumberSInt64Type, &x) || x < INT32_MIN || x > INT32_MAX) {
      checkpoint_internal_error(fn, "failed to get valid number for %s\n", name);
      return;
    }
    text = tolvar::CheckpointFormat("%d", static_cast<int>(x));
  } else if (YkDataRef d = orv::yk::as_data(v.get())) {
    auto str = adopt(YkStringCreateWithBytes(kYkAllocatorDefault, YkDataGetBytePtr(d),
                                             YkDataGetLength(d), kYkStringEncodingUTF8, false));
    if (!str) {
      checkpoint_internal_error(fn, "failed to get string from data %s\n", name);
      return;
    }
    text = orv::yk::utf8(str.get());
  } else {
    checkpoint_internal_error(fn, "unsupported nvram variable type for %s\n", name);
    return;
  }
  collection->values[id] = text;
  checkpoint_notice(c, 0x101, "%s NVRAM variable: %s=%s", CollectionName(collection->kind), name,
                    text.c_str());
}

void checkpoint_nvram_collect(checkpoint_chassis_t* c, CheckpointCollection* collection) {
  if (collection->collected) {
    checkpoint_internal_error("checkpoint_nvram_collect",
                              "first available indication when already collected\n");
    return;
  }
  collection->collected = true;
  for (uint32_t id = 0; id < kCheckpointVarCount; id++) {
    checkpoint_nvram_collect_var(c, collection, id);
  }
  if (c->provider != kCheckpointProviderEngine) return;
  // The simulator's settings act once: this run's are consumed, the next run's moved up.
  for (uint32_t id = kVarSimCommand; id <= kVarSimStep; id++) {
    if (collection->values[id]) checkpoint_nvram_delete_var(c, id, false, true);
  }
  for (uint32_t id = kVarSimRetryCommand; id <= kVarSimRetryStep; id++) {
    if (!collection->values[id]) continue;
    uint32_t to = id - (kVarSimRetryCommand - kVarSimCommand);
    CheckpointSlot& s = c->slots[to];
    s.str = *collection->values[id];
    s.dirty = true;
    checkpoint_nvram_delete_var(c, id, false, true);
  }
}

void checkpoint_nvram_flush(checkpoint_chassis_t* c) {
  if (c->purpose == QUIET) return;
  if (!checkpoint_nvram_access(c, false, false)) return;
  // The variables to write, in flush order, with their texts; unchanged ones go clean.
  struct Item {
    uint32_t id;
    std::string text;
  };
  std::vector<Item> items;
  for (uint32_t cls = 0; cls <= 4; cls++) {
    for (uint32_t id = 0; id < kCheckpointVarCount; id++) {
      CheckpointSlot& s = c->slots[id];
      if (!s.dirty || kCheckpointVars[id].boot_class != cls) continue;
      std::optional<std::string> text = checkpoint_nvram_format(c, id);
      if (!text) continue;
      if (c->written[id] && *c->written[id] == *text) {
        s.dirty = false;
        continue;
      }
      items.push_back({id, std::move(*text)});
    }
  }
  for (size_t i = 0; i < items.size(); i++) {
    const Item& it = items[i];
    const char* name = checkpoint_get_nvram_name(c, it.id);
    bool sync = i + 1 == items.size() && c->sync_pending;
    auto n = adopt(YkStringCreateWithCString(kYkAllocatorDefault, name, kYkStringEncodingUTF8));
    auto v = orv::yk::str(it.text);
    YkErrorRef err = nullptr;
    g_nvram_writes++;
    NoteGiven(name);
    bool ok = n && v && tolvar_set_NVRAM_shadow_limit(n, v, &err, sync, false, 128);
    if (!ok) {
      const char* fn = "checkpoint_nvram_set";
      if (err == nullptr) {
        checkpoint_internal_error(fn, "failed to set NVRAM variable %s=%s\n", name,
                                  it.text.c_str());
      } else {
        long code = static_cast<long>(YkErrorGetCode(err));
        auto d = adopt(YkErrorCopyDescription(err));
        if (d) {
          checkpoint_internal_error(fn, "failed to set NVRAM variable %s=%s %ld:%s\n", name,
                                    it.text.c_str(), code, orv::yk::utf8(d.get()).c_str());
        } else {
          checkpoint_internal_error(fn, "failed to set NVRAM variable %s=%s %ld[no description]\n",
                                    name, it.text.c_str(), code);
        }
        YkRelease(err);
      }
      return;
    }
    YkRelease(err);
    c->slots[it.id].dirty = false;
    c->written[it.id] = it.text;
    if (sync) {
      std::string reason = c->sync_reason;
      c->sync_pending = false;
      c->sync_reason.clear();
      if (!reason.empty()) {
        checkpoint_notice(c, 0x105, "(NVRAM set) %s=%s [sync=true] (%s)", name, it.text.c_str(),
                          reason.c_str());
      } else {
        checkpoint_notice(c, 0x105, "(NVRAM set) %s=%s [sync=true]", name, it.text.c_str());
      }
    }
  }
}

namespace tolvar {

CheckpointFlushStats CheckpointFlushStatsForTest() {
  return {g_nvram_writes.load(), g_deletes.load()};
}

}  // namespace tolvar

namespace tolvar {

std::string CheckpointFormat(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  char* out = nullptr;
  int n = vasprintf(&out, format, ap);
  va_end(ap);
  if (n < 0) return std::string();
  std::string s(out, static_cast<size_t>(n));
  free(out);
  return s;
}

}  // namespace tolvar
