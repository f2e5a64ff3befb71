// The baseband updater library, as the daemon calls it: a table of its entry points and names
// that the program registers at start-up (here the simulated baseband of devices/bandlift,
// devices/bandlift/bandlift_sim.h). The daemon calls only through the registered table.
//
// The simulated baseband is set up by "/baseband.plist" in the device directory (read at
// each handle's creation; every key optional):
//   "Stages" (integer, default 2)          stages "perform next stage" takes until done
//   "RequireSystemPartitionMount", "RequireDataPartitionMount" (booleans) and
//   "RequiredRemoteFSPartitionSize" (any value, handed back as it is): the answers of the
//                                          partition-mount requirements query
//   "ManifestInfo" (dictionary)            the manifest check's answer (absent: no answer)
//   "MigrationData" (data)                 what copying the migration data answers
//   "Snum" (data)                          the chip serial number of "CopyIdentifier"
//   "Fail" (array of command names)        commands that fail, with a library error
//   "RejectOptions" (boolean)              setting options fails
//   "CreateFails" (boolean)                creating a handle fails
// Every call is appended to "/baseband.log", one line each: "create", "options K1,K2,...",
// "exec COMMAND", "stage N of M: B bytes", "restored migration data: B bytes", "release";
// restored migration data (given as data, or as the dictionary that copying it answered) is
// written to "/baseband-migration.bin".
//
// A handle keeps the options dictionary it is given (a reference, not a copy): changes the
// caller makes later are seen by the commands that follow. Each stage performed posts the
// progress notification on the local centre, the handle as object, {"Progress": percent}.
#pragma once

#include "platform/plist/yk.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct BandliftExtreme* BandliftExtremeRef;
typedef void (*BandliftLogSink)(void* word1, void* word2, const char* message);

// The library's entry points and names, as the program registers them.
typedef struct bandlift_ops {
  // A new handle, or NULL with *error set (when error is not NULL).
  BandliftExtremeRef (*create_with_error)(YkErrorRef* error);
  void (*release)(BandliftExtremeRef handle);
  void (*register_log_sink)(BandliftExtremeRef handle, void* context, BandliftLogSink sink);
  bool (*set_options)(BandliftExtremeRef handle, YkDictionaryRef options, YkErrorRef* error);
  // Runs a command with the input dictionary (or NULL); *output receives a new dictionary
  // (or NULL) that the caller releases.
  bool (*exec_command)(BandliftExtremeRef handle, YkStringRef command, YkDictionaryRef input,
                       YkDictionaryRef* output, YkErrorRef* error);

  YkStringRef notification_progress;  // "BandliftExtremeProgress"
  YkStringRef progress_key;           // "Progress"
  YkStringRef error_domain;           // "BandliftErrorDomain"

  // Option keys.
  YkStringRef option_auto_setup_environment;
  YkStringRef option_disable_ping;
  YkStringRef option_system_root;
  YkStringRef option_data_root;
  YkStringRef option_remote_fs_root;
  YkStringRef option_restore_nv;
  YkStringRef option_imei_software_version;
  YkStringRef option_internal_restore;
  YkStringRef option_debug_args;
  YkStringRef option_boot_mode;
  YkStringRef option_disallow_fusing;
  YkStringRef option_erase_efs;
  YkStringRef option_firmware_data;
  YkStringRef option_migration_data;

  // Commands.
  YkStringRef command_copy_partition_mount_requirements;
  YkStringRef command_query_info;
  YkStringRef command_perform_next_stage;
  YkStringRef command_perform_manifest_check;
  YkStringRef command_copy_migration_data;
  YkStringRef command_restore_migration_data;
  YkStringRef command_copy_identifier;

  // Answer keys.
  YkStringRef require_system_partition_mount;
  YkStringRef require_data_partition_mount;
  YkStringRef required_remote_fs_partition_size;
  YkStringRef done;
  YkStringRef manifest_info;
  YkStringRef chip_serial_number;
} bandlift_ops;

// Registers the library (a table of static storage) at start-up; registering again replaces
// it, NULL puts the unregistered answers back. Safe from any thread.
void bandlift_ops_register(const bandlift_ops* ops);
// The registered library; while none is, one whose handles cannot be created
// (create_with_error answers NULL and sets no error) and whose names are NULL.
const bandlift_ops* bandlift_ops_get(void);
// Whether a library is registered.
bool bandlift_ops_registered(void);

#ifdef __cplusplus
}
#endif
