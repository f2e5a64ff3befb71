// The baseband updater library, as the daemon calls it, over a simulated baseband.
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

BandliftExtremeRef BandliftExtremeCreateWithError(YkErrorRef* error);
void BandliftExtremeRelease(BandliftExtremeRef handle);
void BandliftRegisterLogSink(BandliftExtremeRef handle, void* context, BandliftLogSink sink);
bool BandliftSetOptions(BandliftExtremeRef handle, YkDictionaryRef options, YkErrorRef* error);
// Runs a command with the input dictionary (or NULL); *output receives a new dictionary (or
// NULL) that the caller releases.
bool BandliftExecCommand(BandliftExtremeRef handle, YkStringRef command, YkDictionaryRef input,
                         YkDictionaryRef* output, YkErrorRef* error);

extern const YkStringRef kBandliftExtremeNotificationProgress;
extern const YkStringRef kBandliftExtremeProgressKey;
extern const YkStringRef kBandliftErrorDomain;

// Option keys.
extern const YkStringRef kBandliftOptionAutoSetupEnvironment;
extern const YkStringRef kBandliftOptionDisablePing;
extern const YkStringRef kBandliftOptionSystemRoot;
extern const YkStringRef kBandliftOptionDataRoot;
extern const YkStringRef kBandliftOptionRemoteFSRoot;
extern const YkStringRef kBandliftOptionRestoreNV;
extern const YkStringRef kBandliftOptionIMEISoftwareVersion;
extern const YkStringRef kBandliftOptionInternalRestore;
extern const YkStringRef kBandliftOptionDebugArgs;
extern const YkStringRef kBandliftOptionBootMode;
extern const YkStringRef kBandliftOptionDisallowFusing;
extern const YkStringRef kBandliftOptionEraseEFS;
extern const YkStringRef kBandliftOptionFirmwareData;
extern const YkStringRef kBandliftOptionMigrationData;

// Commands.
extern const YkStringRef kBandliftCommandCopyPartitionMountRequirements;
extern const YkStringRef kBandliftCommandQueryInfo;
extern const YkStringRef kBandliftCommandPerformNextStage;
extern const YkStringRef kBandliftCommandPerformManifestCheck;
extern const YkStringRef kBandliftCommandCopyMigrationData;
extern const YkStringRef kBandliftCommandRestoreMigrationData;
extern const YkStringRef kBandliftCommandCopyIdentifier;

// Answer keys.
extern const YkStringRef kBandliftRequireSystemPartitionMount;
extern const YkStringRef kBandliftRequireDataPartitionMount;
extern const YkStringRef kBandliftRequiredRemoteFSPartitionSize;
extern const YkStringRef kBandliftDone;
extern const YkStringRef kBandliftManifestInfo;
extern const YkStringRef kBandliftChipSerialNumber;

#ifdef __cplusplus
}
#endif
