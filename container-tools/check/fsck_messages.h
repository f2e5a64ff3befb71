// The checker's report module: numbered messages printed in plain, GUI or XML
// property-list style, always copied into the log in plain form, and the yes/no questions
// that decide repairs.
//
// Built on the shared message core (container-tools/convert/msg_common.h): the context
// record msg_ctx, msgWriteV/msgWrite, msgPlistFormat, msgAddMessages, msgFind, msgDestroy,
// msgSetOutputStyle and msgSetAnswerMode are that code.
//
// fsckPrint(ctx, number, ...) takes one machine word per argument of the message (int for
// integer and percentage types, long for long integers, a string pointer for the string,
// path, file, directory, volume-name and file-system types, any pointer otherwise). A
// number without an entry is a programming error and stops the program.
//
// Styles: 1 plain ("** " / "   " prefixes, a newline added; progress messages print nothing),
// 2 GUI line protocol, 3 XML property list (one <plist> per message; string arguments and
// texts are escaped so that every message parses), 4 silent. In XML and GUI style the
// message's printf conversions become positional placeholders "%N$@".
//
// Every operation without a context returns -1 (NULL for msgCreate, 0 for msgGetType) and
// does nothing.
#pragma once

#include <stdint.h>
#include <stdio.h>

#include "container-tools/convert/msg_common.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  fsckMsgUnknown = 0,
  fsckMsgNone = 1,  // the first argument is the format; log only
  fsckMsgVerify = 2,
  fsckMsgRepair = 3,
  fsckMsgSuccess = 4,
  fsckMsgFail = 5,
  fsckMsgError = 6,
  fsckMsgDamageInfo = 7,
  fsckMsgInfo = 8,
  fsckMsgProgress = 9,
};

enum {
  fsckTypeInt = 1,
  fsckTypeLong = 2,
  fsckTypeString = 3,
  fsckTypePath = 4,
  fsckTypeFile = 5,
  fsckTypeDirectory = 6,
  fsckTypeVolume = 7,
  fsckTypeProgress = 8,
  fsckTypeFSType = 9,
};

enum {
  fsckOutputPlain = 1,
  fsckOutputGUI = 2,
  fsckOutputXML = 3,
  fsckOutputSilent = 4,
};

enum {
  fsckAnswerAsk = 0,
  fsckAnswerNo = 1,
  fsckAnswerYes = 2,
};

// Message numbers of the base and container tables.
enum {
  fsckUnknown = 99,
  fsckCheckingVolume = 101,
  fsckRecheckingVolume = 102,
  fsckRepairingVolume = 103,
  fsckVolumeOK = 104,
  fsckRepairSuccessful = 105,
  fsckVolumeVerifyIncomplete = 106,
  fsckVolumeVerifyIncompleteNoRepair = 107,
  fsckVolumeCorruptNoRepair = 108,
  fsckVolumeCorruptNeedsRepair = 109,
  fsckVolumeNotRepaired = 110,
  fsckVolumeNotRepairedInUse = 111,
  fsckVolumeNotVerifiedInUse = 112,
  fsckFileFolderDamage = 113,
  fsckFileFolderNotRepaired = 114,
  fsckVolumeNotRepairedTries = 115,
  fsckLostFoundDirectory = 116,
  fsckCorruptFilesDirectory = 117,
  fsckInformation = 118,
  fsckProgress = 119,
  velkCheckingContainerSuperblock = 201,
  velkCheckingSpaceManager = 202,
  velkCheckingObjectMap = 203,
  velkCheckingSnapshots = 204,
  velkCheckingVolumeSuperblock = 205,
  velkCheckingFsRootTree = 206,
  velkCheckingExtentRefTree = 207,
  velkCheckingSnapMetaTree = 208,
  velkVerifyingAllocatedSpace = 209,
  velkContainerSuperblockInvalid = 301,
  velkSpaceManagerInvalid = 302,
  velkCheckpointInvalid = 303,
  velkObjectMapInvalid = 304,
  velkSnapshotInvalid = 305,
  velkVolumeSuperblockInvalid = 306,
  velkFsRootTreeInvalid = 307,
  velkExtentRefTreeInvalid = 308,
  velkSnapMetaTreeInvalid = 309,
  velkSpaceVerificationFailed = 310,
};

// The base rows (99, 101-119) and the container rows (201-209, 301-310), each ended by a
// zero row.
extern const msg_entry fsck_base_messages[];
extern const msg_entry fsck_velk_messages[];

// A zero-filled context with the default writer (text to the stream, standard output when
// none, then flush) and the base rows; NULL when memory runs out. Free with msgDestroy.
msg_ctx* msgCreate(void);

int msgSetLogWriter(msg_ctx* ctx, msg_writer_t writer);
int msgSetStream(msg_ctx* ctx, FILE* stream);
int msgSetOutputFd(msg_ctx* ctx, int fd);
int msgSetVerbosity(msg_ctx* ctx, int verbosity);
int msgGetVerbosity(const msg_ctx* ctx);
int msgGetOutputStyle(const msg_ctx* ctx);

// "VERIFY", "REPAIR", "SUCCESS", "FAIL", "ERROR", "DAMAGEINFO", "INFORMATION", "PROGRESS",
// else "UNKNOWN".
const char* msgTypeName(uint32_t type);
// The type of message `number`, 0 when unknown or without a context.
uint32_t msgGetType(const msg_ctx* ctx, uint32_t number);

// Prints message `number`: the plain form to the log writer, then the chosen style to the
// writer. 0, or -1 without a context or when a printer runs out of memory.
int fsckPrint(msg_ctx* ctx, uint32_t number, ...);

// Asks a repair question: 1 yes, 0 no, -1 no answer (GUI or XML style in ask mode, or no
// context). In plain style the question is written; answer mode 1 adds "NO", mode 2 "YES",
// otherwise lines are read from standard input ('y'/'Y' yes, 'n'/'N' no; after ten retries
// an empty line or end of input answers no).
int msgAskYesNo(msg_ctx* ctx, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The process-wide context the driver publishes for the checks; NULL on the library path.
extern msg_ctx* fsck_msg_ctx;

#ifdef __cplusplus
}
#endif
