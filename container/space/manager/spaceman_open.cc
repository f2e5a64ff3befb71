/*
 * Builds the in-memory space manager around an object that has passed the layout check, and takes
 * it down again. Locks are created one by one, and a failure destroys those already made in
 * reverse order, so the caller gets either a complete manager or an error with a null result.
 */
#include "container/core/named_lock.h"
#include "container/space/manager/spaceman_internal.h"
#include "container/space/manager/spaceman_layout.h"
#include "platform/base/errors.h"

int spaceman_open(spaceman_env* env, spaceman_phys* phys, uint32_t size, bool created,
                  bool formatting, spaceman_t** out) {
  *out = nullptr;
  int err = spaceman_phys_check(phys, size, env->sb(), formatting);
  if (err) return err;
  auto* sm = new (std::nothrow) spaceman_t;
  if (!sm) return ORV_ENOMEM;
  sm->sm_env = env;
  sm->sm_phys = phys;
  sm->sm_size = size;
  // A newly created object is not on disk yet, so no transaction counts as durable; a loaded one
  // is durable up to its own xid.
  sm->sm_durable_xid = created ? 0 : phys->sm_o.o_xid;
  if ((err = named_mutex_init(&sm->sm_lock, "spaceman-lock")) != 0) {
    delete sm;
    return err;
  }
  if ((err = named_mutex_init(&sm->sm_ip_lock, "spaceman-ip-lock")) != 0) {
    named_mutex_destroy(&sm->sm_lock);
    delete sm;
    return err;
  }
  if ((err = named_mutex_init(&sm->sm_free_lock, "spaceman-free-lock")) != 0) {
    named_mutex_destroy(&sm->sm_ip_lock);
    named_mutex_destroy(&sm->sm_lock);
    delete sm;
    return err;
  }
  *out = sm;
  return 0;
}

void spaceman_close(spaceman_t* sm) {
  if (!sm) return;
  for (auto& t : sm->sm_fq_trees) t.reset();
  named_mutex_destroy(&sm->sm_free_lock);
  named_mutex_destroy(&sm->sm_ip_lock);
  named_mutex_destroy(&sm->sm_lock);
  delete sm;
}
