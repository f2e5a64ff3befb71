// The daemon's plug-in interface.
//
// A plug-in is a shared object in "/usr/libexec/tolvar/plugins/" that exports
// "tolvar_register_plugin_opt" (given the address of a descriptor pointer and of an options
// dictionary) or else "tolvar_register_plugin" (descriptor only). Both pointers are NULL
// before the call; the entry returns 1 on success, with the descriptor pointer set to a
// descriptor that stays valid for the life of the process (the daemon never frees it). An
// options dictionary handed over belongs to the daemon, which releases it.
//
// Handler calling conventions:
//   TOLVAR_MESSAGE_HANDLER      int32_t f(int socket, YkDictionaryRef message)
//       1 close this connection, 2 the run succeeded, 3 the run failed, else go on; the
//       message is released after the call (retain it to keep it).
//   TOLVAR_VALUE_QUERY_HANDLER  YkPropertyListRef f(YkStringRef key)  (caller owns; NULL)
//   TOLVAR_AUTONOMOUS_HANDLER   int32_t f(void)  0 nothing to report, 1 success, else failure
#pragma once

#include <stdint.h>

#include "platform/plist/yk.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
  TOLVAR_MESSAGE_HANDLER = 0,
  TOLVAR_VALUE_QUERY_HANDLER = 1,
  TOLVAR_AUTONOMOUS_HANDLER = 2,
} tolvar_handler_type_t;

typedef int32_t (*tolvar_message_handler_t)(int socket, YkDictionaryRef message);
typedef YkPropertyListRef (*tolvar_value_query_handler_t)(YkStringRef key);
typedef int32_t (*tolvar_autonomous_handler_t)(void);

typedef struct {
  int32_t type;      // tolvar_handler_type_t
  YkStringRef name;  // request name, value key, or a label
  const void* function;
} tolvar_plugin_handler_t;

typedef struct {
  int32_t version;  // must be 0
  const char* name;
  int32_t handler_count;
  tolvar_plugin_handler_t handlers[];
} tolvar_plugin_info_t;

typedef int (*tolvar_register_plugin_opt_t)(tolvar_plugin_info_t** info, YkDictionaryRef* options);
typedef int (*tolvar_register_plugin_t)(tolvar_plugin_info_t** info);

// The entries a plug-in defines (one of the two); declared here so that a plug-in's
// definition matches them. The daemon itself finds them with dlsym and defines neither.
__attribute__((visibility("default"))) int tolvar_register_plugin_opt(tolvar_plugin_info_t** info,
                                                                      YkDictionaryRef* options);
__attribute__((visibility("default"))) int tolvar_register_plugin(tolvar_plugin_info_t** info);

// "LoadSystemOSSEL": a boolean false opts out of the daemon's own secure co-processor OS load.
extern const YkStringRef TOLVAR_REGISTER_OPTION_LOAD_SYSTEM_OSSEL;

#ifdef __cplusplus
}
#endif
