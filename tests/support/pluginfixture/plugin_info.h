// The description a test plug-in hands to the daemon from tolvar_register_plugin.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "restore/daemon/host/plugin.h"

namespace plugin_fixture {

// The plug-in's name, version and handlers (in order), with the handlers stored inline after
// the three leading words, in static storage that lives as long as the plug-in. A plug-in
// describes itself once.
template <size_t N>
tolvar_plugin_info_t* describe(const char* name, int32_t version,
                               const tolvar_plugin_handler_t (&handlers)[N]) {
  alignas(tolvar_plugin_info_t) static unsigned char
      storage[sizeof(tolvar_plugin_info_t) + N * sizeof(tolvar_plugin_handler_t)];
  auto* d = reinterpret_cast<tolvar_plugin_info_t*>(storage);
  d->version = version;
  d->name = name;
  d->handler_count = static_cast<int32_t>(N);
  for (size_t i = 0; i < N; i++) d->handlers[i] = handlers[i];
  return d;
}

}  // namespace plugin_fixture
