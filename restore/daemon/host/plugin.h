// The daemon's plug-in interface: the daemon's typed views of the handlers and entries that
// a plug-in's descriptor lists.
//
// The registration interface itself (the plug-in directory, the two entries, the descriptor,
// its handler rows and their calling conventions, the registration option) is what plug-ins
// see of the daemon and is declared in restore/plugin_host.h, which this header includes.
#pragma once

#include <stdint.h>

#include "platform/plist/yk.h"
#include "restore/plugin_host.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t (*tolvar_message_handler_t)(int socket, YkDictionaryRef message);
typedef YkPropertyListRef (*tolvar_value_query_handler_t)(YkStringRef key);
typedef int32_t (*tolvar_autonomous_handler_t)(void);

typedef int (*tolvar_register_plugin_opt_t)(tolvar_plugin_info_t** info, YkDictionaryRef* options);
typedef int (*tolvar_register_plugin_t)(tolvar_plugin_info_t** info);

#ifdef __cplusplus
}
#endif
