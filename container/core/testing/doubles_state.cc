/*
 * Keeps one doubles_state per container for the peer doubles and registers those doubles together
 * with their object types. The state is created on first use and lasts until doubles_forget.
 */
#include <map>
#include <mutex>

#include "container/core/obj_type_desc.h"
#include "container/core/testing/peer_doubles.h"

namespace {
std::mutex g_mu;
std::map<nx_t*, doubles_state>& all() {
  static std::map<nx_t*, doubles_state> m;
  return m;
}

int spaceman_double_init(void* buf, uint32_t size, void*) {
  // sm_block_size right after the header, as in the real layout.
  *reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(buf) + 32) = size;
  return 0;
}
}  // namespace

std::recursive_mutex& doubles_mutex() {
  static std::recursive_mutex m;
  return m;
}

// g_mu covers the map look-up alone; work on the state itself is guarded by doubles_mutex(). The
// reference stays valid while other containers are added, since std::map does not move its
// elements.
doubles_state& doubles_for(nx_t* nx) {
  std::lock_guard<std::mutex> g(g_mu);
  return all()[nx];
}

void doubles_forget(nx_t* nx) {
  std::lock_guard<std::mutex> g(g_mu);
  all().erase(nx);
}

void doubles_add_tree_node(nx_t* nx, uint64_t oid) { doubles_for(nx).tree_nodes.push_back(oid); }

void doubles_register_types() {
  doubles_register_space();
  doubles_register_omap();
  doubles_register_reaper();
  doubles_register_trees();
  doubles_register_volume();
  for (uint32_t t : {3u, 5u, 11u, 17u}) {
    obj_type_desc row{};
    row.otd_type = t;
    row.otd_mem_size = 256;  // a handle with room for a kind's state
    if (t == 5) row.otd_init = spaceman_double_init;
    obj_type_desc_register(&row);
  }
}
