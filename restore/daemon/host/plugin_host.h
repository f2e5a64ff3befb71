// The plug-in host: loads every regular file of the plug-in directory and files the
// handlers of each descriptor into three registries (message handlers by request name,
// value-query handlers by key, and the set of autonomous handlers). The first plug-in to
// register a name keeps it. The registries are written only by LoadPlugins (on the main
// thread, before any connection or autonomous handler starts) and only read afterwards.
//
// Plug-ins are loaded only from the plug-in directory, by absolute path (inside the device
// directory), never through the loader's search path.
#pragma once

#include <string>
#include <vector>

#include "restore/daemon/host/plugin.h"

namespace tolvar {

constexpr const char* kPluginDirectory = "/usr/libexec/tolvar/plugins/";

// Loads the plug-ins of `directory` (a device path). Returns false ("unable to load plugins")
// when the directory cannot be opened or no plug-in loaded.
bool LoadPlugins(const char* directory = kPluginDirectory);

tolvar_message_handler_t FindMessageHandler(YkStringRef request);
tolvar_value_query_handler_t FindValueQueryHandler(YkStringRef key);
const std::vector<tolvar_autonomous_handler_t>& AutonomousHandlers();
bool HaveMessageOrValueHandlers();

// The opt-out flag for the secure co-processor OS load (set by a plug-in's options or the
// boot argument).
bool OsselLoadDisabled();
void SetOsselLoadDisabled();

// True when the boot arguments contain "tolvar_disable_ossel_load=1".
bool should_disable_ossel_load();

}  // namespace tolvar
