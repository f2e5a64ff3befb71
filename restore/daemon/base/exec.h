// Command execution.
//
// The daemon and its plug-ins run the system's tools through these functions. Each spawns
// argv[0] directly (no shell; an absolute path lands inside the device directory), with
// argv as given and an empty environment (only the variables that place a program in the
// simulated device - ORVANE_ROOT and the clock scale - are passed on). The tool's standard
// output is captured through a pipe and handed chunk by chunk (at most 1023 bytes, zero-
// terminated) to a callback, by default the restore log. The functions return the tool's
// exit code, or -1 when it could not be started, was stopped or killed by a signal, or the
// wait failed.
//
// With input data, writing the data and reading the output run together, so a tool that
// writes more than a pipe holds before it reads its input cannot deadlock the call.
//
// A boot argument "tolvar_exec-<tool>=<number>" makes the call send the signal in the
// number's low 5 bits to the tool after the delay in bits 8 to 23 (milliseconds).
//
// Any thread may call these at once; each call owns its pipes and child.
#pragma once

#include <stddef.h>

#include "restore/plugin_host.h"

#ifdef __cplusplus
extern "C" {
#endif

// tolvar_execute_command, which plug-ins call, is declared in restore/plugin_host.h.

typedef void (*tolvar_exec_callback_t)(const char* chunk, size_t length, void* context);

int tolvar_execute_command_with_callback(const char* const argv[], tolvar_exec_callback_t callback,
                                         void* context);
// result must hold at least 1023 bytes and should be zero-filled; it receives the last
// output chunk without its trailing newlines (no terminator is added).
int tolvar_execute_command_get_cstring_result(const char* const argv[], char* result);
int tolvar_execute_command_with_input_data(const char* const argv[], const void* data, size_t size);
int tolvar_execute_command_with_input_data_get_cstring_result(const char* const argv[],
                                                              const void* data, size_t size,
                                                              char* result, size_t result_size);

#ifdef __cplusplus
}
#endif
