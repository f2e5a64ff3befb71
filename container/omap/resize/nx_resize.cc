// Container resize: the checks that come before any change. Moving the metadata areas and
// building a space manager of the new size is not supported yet: a request that would change
// the size answers 45 and changes nothing.
#include "container/core/nxlog.h"
#include "container/core/peer_ops.h"
#include "container/omap/resize/nx_blockout.h"
#include "container/space/glue/space_glue.h"
#include "container/space/manager/spaceman_geometry.h"
#include "container/space/manager/spaceman_phys.h"
#include "platform/base/errors.h"

int nx_resize(nx_t* nx, uint64_t new_block_count) {
  if (nx->nx_demo) return ORV_EPERM;
  const uint64_t old_count = nx->nx_sb->nx_block_count;
  if (new_block_count == old_count) return 0;
  spaceman_handle_t* smh = nullptr;
  int err = spaceman_get(nx, &smh);
  if (err) {
    NXLOG_ERROR("spaceman_get() failed: %d\n", err);
    return err;
  }
  obj_t* h = spaceman_handle_obj(smh);
  spaceman_t* sm = space_glue_manager(h);
  const uint64_t fast = sm ? sm->sm_phys->sm_dev[SD_FAST].sm_block_count : 0;
  obj_release(h);
  if (fast) {
    NXLOG_ERROR("Container has fast device (%lld blocks), resizing tandem config not supported\n",
                (long long)fast);
    return ORV_ENOTSUP;
  }
  spaceman_geometry g{};
  err = spaceman_calc_geometry(nx_block_size(nx), new_block_count, 0, &g);
  if (err) {
    NXLOG_ERROR("error calculating metadata params for new block count %lld: %d\n",
                (long long)new_block_count, err);
    return err;
  }
  if (!nx_busy_take(nx)) return ORV_EBUSY;
  NXLOG_INFO("nx_resize, shrinking = %d\n", new_block_count < old_count ? 1 : 0);
  err = ORV_ENOTSUP;
  NXLOG_ERROR("nx_resize failed with error %u\n", err);
  nx_busy_give(nx);
  return err;
}
