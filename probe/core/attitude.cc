// Batch attitudes: per-thread state that lets one thread keep the command lock across a
// sequence of commands, and the connect, CPU and command locks that consult it.
//
// Misuse (a command outside a batch from an attached, unrelaxed thread; a batch operation
// on a suspended attitude) is reported once per process through the critical-error report;
// the command then still waits for the command lock, so no command ever runs unlocked.
#include <pthread.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "probe/core/concurrency.h"
#include "probe/core/conn.h"

struct zandor_attitude_s {
  ZDconn_t* conn;
  int count;
  bool suspended;
  bool was_owner;
  bool relaxed;
};

namespace {

constexpr const char* kKey = "Attitude";
constexpr uint64_t kWarn = 0x0002000000000000ULL;

unsigned tid() { return static_cast<unsigned>(syscall(SYS_gettid)); }

zandor_attitude_t* mine(ZDconn_t* c) {
  return static_cast<zandor_attitude_t*>(pthread_getspecific(c->attitude_key));
}

void misuse(const char* fn) { ZDverify_issuo_request(kKey, ZD_FILE, fn, __LINE__); }

void end_batch(ZDconn_t* c) {
  c->batch_owner = nullptr;
  ZDlog(kKey, ZDLOG_STATUS, "batch_cmd_count: %d", c->batch_count);
  c->batch_count = 0;
  c->command_mu.unlock();
}

void free_attitude(ZDconn_t* c, zandor_attitude_t* a, bool at_exit) {
  if (c->batch_owner == a) {
    if (at_exit)
      ZDlog(kKey, kWarn, "{%s} Thread %u exiting when owner of info %p lock - IMPLIED BATCH END",
            __func__, tid(), static_cast<void*>(c));
    else
      ZDlog(kKey, kWarn,
            "{%s} Thread %u detaching from info %p when lock owner - IMPLIED BATCH END", __func__,
            tid(), static_cast<void*>(c));
    end_batch(c);
  }
  if (a->suspended)
    ZDlog(kKey, kWarn, "{%s} Thread %u freeing a suspended attitude for info %p", __func__, tid(),
          static_cast<void*>(c));
  if (!at_exit) pthread_setspecific(c->attitude_key, nullptr);
  free(a);
}

// Does the calling thread's batch stand in for a lock?
bool uses_attitude(ZDconn_t* c) {
  zandor_attitude_t* a = mine(c);
  if (a == nullptr) return false;
  if (c->batch_owner == a) return true;
  if (a->count > 0 && !a->suspended) {
    c->command_mu.lock();
    c->batch_owner = a;
    return true;
  }
  if (a->count > 0) {
    misuse(__func__);
    return true;
  }
  if (a->relaxed) return false;
  misuse(__func__);
  // Without a batch the lock is taken as usual, so the operation is still serialised.
  return false;
}

}  // namespace

extern "C" {

bool zandor_batch_attitude_open(ZDconn_t* c) {
  zandor_attitude_t* a = c != nullptr ? mine(c) : nullptr;
  return a != nullptr && a->count > 0;
}

int zandor_batch_attitude_attach(ZDconn_t* c) {
  if (c == nullptr) return ZANDOR_ERR_INVAL;
  if (mine(c) != nullptr) {
    ZDlog(kKey, kWarn, "{%s} Thread %u attaching to info %p when already attached - IGNORED",
          __func__, tid(), static_cast<void*>(c));
    return 0;
  }
  auto* a = static_cast<zandor_attitude_t*>(calloc(1, sizeof(zandor_attitude_t)));
  if (a == nullptr) return ZANDOR_ERR_OUTOFMEMORY;
  a->conn = c;
  pthread_setspecific(c->attitude_key, a);
  return 0;
}

int zandor_batch_attitude_detach(ZDconn_t* c) {
  if (c == nullptr) return ZANDOR_ERR_INVAL;
  zandor_attitude_t* a = mine(c);
  if (a == nullptr) {
    ZDlog(kKey, kWarn, "{%s} Thread %u detaching from info %p when not attached - IGNORED",
          __func__, tid(), static_cast<void*>(c));
    return 0;
  }
  free_attitude(c, a, false);
  return 0;
}

int zandor_batch_attitude_cop(ZDconn_t* c) {
  if (c == nullptr) return ZANDOR_ERR_INVAL;
  zandor_attitude_t* a = mine(c);
  if (a == nullptr) {
    ZDlog(kKey, kWarn, "{%s} Thread %u copping when not attached to info %p - IMPLIED ATTACH",
          __func__, tid(), static_cast<void*>(c));
    int rc = zandor_batch_attitude_attach(c);
    if (rc != 0) return rc;
    a = mine(c);
  }
  if (a->suspended) {
    misuse(__func__);
    return ZANDOR_ERR_IFSTATE;
  }
  a->count++;
  return 0;
}

int zandor_batch_attitude_lose(ZDconn_t* c) {
  if (c == nullptr) return ZANDOR_ERR_INVAL;
  zandor_attitude_t* a = mine(c);
  if (a == nullptr) {
    ZDlog(kKey, kWarn, "{%s} Thread %u losing when not attached to info %p - IMPLIED ATTACH",
          __func__, tid(), static_cast<void*>(c));
    return zandor_batch_attitude_attach(c);
  }
  if (a->suspended) {
    misuse(__func__);
    return ZANDOR_ERR_IFSTATE;
  }
  if (a->count == 0) {
    ZDlog(kKey, kWarn, "{%s} Thread %u losing when not active for info %p - IMPLIED COP", __func__,
          tid(), static_cast<void*>(c));
    a->count = 1;
  }
  a->count--;
  if (a->count == 0 && c->batch_owner == a) end_batch(c);
  return 0;
}

int zandor_batch_attitude_suspend(ZDconn_t* c) {
  if (c == nullptr) return ZANDOR_ERR_INVAL;
  zandor_attitude_t* a = mine(c);
  if (a == nullptr) return 0;
  if (a->suspended) {
    misuse(__func__);
    return ZANDOR_ERR_IFSTATE;
  }
  a->suspended = true;
  a->was_owner = c->batch_owner == a;
  if (a->was_owner) {
    c->batch_owner = nullptr;
    c->command_mu.unlock();
  }
  return 0;
}

int zandor_batch_attitude_resume(ZDconn_t* c) {
  if (c == nullptr) return ZANDOR_ERR_INVAL;
  zandor_attitude_t* a = mine(c);
  if (a == nullptr) return 0;
  if (!a->suspended) {
    ZDlog(kKey, kWarn, "{%s} Thread %u resuming when not suspended for info %p - IGNORED", __func__,
          tid(), static_cast<void*>(c));
    return 0;
  }
  a->suspended = false;
  if (a->was_owner) {
    c->command_mu.lock();
    c->batch_owner = a;
    a->was_owner = false;
  }
  return 0;
}

int zandor_batch_attitude_relax(ZDconn_t* c) {
  if (c == nullptr) return ZANDOR_ERR_INVAL;
  zandor_attitude_t* a = mine(c);
  if (a == nullptr) {
    misuse(__func__);
    return ZANDOR_ERR_IFSTATE;
  }
  a->relaxed = true;
  return 0;
}

int ZDconn_batch_attitude_attach(ZDconn_t* c) { return zandor_batch_attitude_attach(c); }
int ZDconn_batch_attitude_detach(ZDconn_t* c) {
  zandor_batch_attitude_detach(c);
  return 0;
}
int ZDconn_batch_attitude_cop(ZDconn_t* c) { return zandor_batch_attitude_cop(c); }
int ZDconn_batch_attitude_lose(ZDconn_t* c) { return zandor_batch_attitude_lose(c); }
int ZDconn_batch_attitude_suspend(ZDconn_t* c) { return zandor_batch_attitude_suspend(c); }
int ZDconn_batch_attitude_resume(ZDconn_t* c) {
  zandor_batch_attitude_resume(c);
  return 0;
}
int ZDconn_batch_attitude_relax(ZDconn_t* c) { return zandor_batch_attitude_relax(c); }

void zandor_batch_attitude_exit(void* p) {
  auto* a = static_cast<zandor_attitude_t*>(p);
  if (a == nullptr) return;
  free_attitude(a->conn, a, true);
}

int zandor_batch_destroy(ZDconn_t* c) {
  if (mine(c) != nullptr) {
    ZDlog(kKey, kWarn, "{%s} Thread %u should have detached from info %p - IMPLIED DETACH",
          __func__, tid(), static_cast<void*>(c));
    zandor_batch_attitude_detach(c);
  }
  if (pthread_key_delete(c->attitude_key) != 0) misuse(__func__);
  return 0;
}

int zandor_connect_lock(ZDconn_t* c, const char*, std::mutex* mu) {
  if (c == nullptr || mu == nullptr) return ZANDOR_ERR_INVAL;
  if (uses_attitude(c)) return 1;
  mu->lock();
  return 0;
}

int zandor_connect_unlock(ZDconn_t* c, const char*, std::mutex* mu) {
  if (c == nullptr || mu == nullptr) return ZANDOR_ERR_INVAL;
  zandor_attitude_t* a = mine(c);
  if (a != nullptr && (c->batch_owner == a || (a->count > 0))) return 1;
  mu->unlock();
  return 0;
}

int zandor_command_lock(ZDconn_t* c) {
  zandor_attitude_t* a = mine(c);
  if (a == nullptr) {
    c->command_mu.lock();
    c->batch_count++;
    return 1;
  }
  if (c->batch_owner == a) {
    c->batch_count++;
    return 0;
  }
  if (!a->suspended && (a->relaxed || a->count > 0)) {
    c->command_mu.lock();
    c->batch_count++;
    if (a->count > 0) {
      c->batch_owner = a;
      return 0;
    }
    return 1;
  }
  misuse(__func__);
  c->command_mu.lock();
  c->batch_count++;
  return 1;
}

int zandor_command_unlock(ZDconn_t* c) {
  ZDlog(kKey, ZDLOG_STATUS, "batch_cmd_count: %d", c->batch_count);
  c->batch_count = 0;
  c->command_mu.unlock();
  return 0;
}

int zandor_lock(ZDconn_t* c) { return zandor_connect_lock(c, "INFO", &c->connect_mu); }
int zandor_unlock(ZDconn_t* c) { return zandor_connect_unlock(c, "INFO", &c->connect_mu); }

}  // extern "C"
