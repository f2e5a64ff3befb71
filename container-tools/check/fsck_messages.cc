/*
 * Turns message numbers and their arguments into report text, and asks the questions that decide
 * repairs. Two constant tables give each number its format, type and argument types; a context
 * record carries the loaded rows, the style, the answer mode and the output settings. fsckPrint
 * finds the row, runs the plain printer once for the log, then hands the same arguments to the
 * printer of the chosen style. A context starts with the base rows only, so the container rows
 * must be added before their numbers are printed.
 */
#include "container-tools/check/fsck_messages.h"

#include <assert.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/base/progress.h"

msg_ctx* fsck_msg_ctx = nullptr;

namespace {

// The order of types must match the conversions in the format. The plain printer reads arguments
// by the format, the GUI and XML printers by these arrays, so a mismatch makes the styles disagree
// or read an argument as the wrong type.
const uint32_t kArgVolume[] = {fsckTypeVolume};
const uint32_t kArgVolumeInt[] = {fsckTypeVolume, fsckTypeInt};
const uint32_t kArgPath[] = {fsckTypePath};
const uint32_t kArgDirectory[] = {fsckTypeDirectory};
const uint32_t kArgStringString[] = {fsckTypeString, fsckTypeString};
const uint32_t kArgProgress[] = {fsckTypeProgress};

}  // namespace

// Each row holds number, format, type, verbosity, argument count and argument types. The count
// must not exceed the length of the array, because the GUI and XML printers index it up to that
// count. Row 115, for instance, has "%s" and "%d", a count of 2 and kArgVolumeInt.
extern "C" const msg_entry fsck_base_messages[] = {
    {fsckUnknown, "", fsckMsgNone, 0, 0, nullptr},
    {fsckCheckingVolume, "Checking volume.", fsckMsgVerify, 0, 0, nullptr},
    {fsckRecheckingVolume, "Rechecking volume.", fsckMsgVerify, 0, 0, nullptr},
    {fsckRepairingVolume, "Repairing volume.", fsckMsgRepair, 0, 0, nullptr},
    {fsckVolumeOK, "The volume %s appears to be OK.", fsckMsgSuccess, 0, 1, kArgVolume},
    {fsckRepairSuccessful, "The volume %s was repaired successfully.", fsckMsgSuccess, 0, 1,
     kArgVolume},
    {fsckVolumeVerifyIncomplete, "The volume %s could not be verified completely.", fsckMsgFail, 0,
     1, kArgVolume},
    {fsckVolumeVerifyIncompleteNoRepair,
     "The volume %s could not be verified completely and can not be repaired.", fsckMsgFail, 0, 1,
     kArgVolume},
    {fsckVolumeCorruptNoRepair, "The volume %s was found corrupt and can not be repaired.",
     fsckMsgFail, 0, 1, kArgVolume},
    {fsckVolumeCorruptNeedsRepair, "The volume %s was found corrupt and needs to be repaired.",
     fsckMsgFail, 0, 1, kArgVolume},
    {fsckVolumeNotRepaired, "The volume %s could not be repaired.", fsckMsgFail, 0, 1, kArgVolume},
    {fsckVolumeNotRepairedInUse, "The volume %s cannot be repaired when it is in use.", fsckMsgFail,
     0, 1, kArgVolume},
    {fsckVolumeNotVerifiedInUse, "The volume %s cannot be verified when it is in use.", fsckMsgFail,
     0, 1, kArgVolume},
    {fsckFileFolderDamage, "File/folder %s may be damaged.", fsckMsgDamageInfo, 0, 1, kArgPath},
    {fsckFileFolderNotRepaired, "File/folder %s could not be repaired.", fsckMsgDamageInfo, 0, 1,
     kArgPath},
    {fsckVolumeNotRepairedTries, "The volume %s could not be repaired after %d attempts.",
     fsckMsgFail, 0, 2, kArgVolumeInt},
    {fsckLostFoundDirectory, "Look for missing items in %s directory.", fsckMsgRepair, 0, 1,
     kArgDirectory},
    {fsckCorruptFilesDirectory, "Look for links to corrupt files in %s directory.",
     fsckMsgDamageInfo, 0, 1, kArgDirectory},
    {fsckInformation, "Executing %s (version %s).", fsckMsgInfo, 1, 2, kArgStringString},
    {fsckProgress, "%d %%", fsckMsgProgress, 0, 1, kArgProgress},
    {0, nullptr, 0, 0, 0, nullptr},
};

// These formats take no arguments: with a count of 0 the null type array is never read.
extern "C" const msg_entry fsck_velk_messages[] = {
    {velkCheckingContainerSuperblock, "Checking the container superblock.", fsckMsgVerify, 0, 0,
     nullptr},
    {velkCheckingSpaceManager, "Checking the space manager.", fsckMsgVerify, 0, 0, nullptr},
    {velkCheckingObjectMap, "Checking the object map.", fsckMsgVerify, 0, 0, nullptr},
    {velkCheckingSnapshots, "Checking the snapshots.", fsckMsgVerify, 0, 0, nullptr},
    {velkCheckingVolumeSuperblock, "Checking the VELK volume superblock.", fsckMsgVerify, 0, 0,
     nullptr},
    {velkCheckingFsRootTree, "Checking the fsroot tree.", fsckMsgVerify, 0, 0, nullptr},
    {velkCheckingExtentRefTree, "Checking the extent ref tree.", fsckMsgVerify, 0, 0, nullptr},
    {velkCheckingSnapMetaTree, "Checking the snapshot metadata tree.", fsckMsgVerify, 0, 0,
     nullptr},
    {velkVerifyingAllocatedSpace, "Verifying allocated space.", fsckMsgVerify, 0, 0, nullptr},
    {velkContainerSuperblockInvalid, "Container superblock is invalid.", fsckMsgError, 0, 0,
     nullptr},
    {velkSpaceManagerInvalid, "Space manager is invalid.", fsckMsgError, 0, 0, nullptr},
    {velkCheckpointInvalid, "Most recent checkpoint is invalid.", fsckMsgError, 0, 0, nullptr},
    {velkObjectMapInvalid, "Object map is invalid.", fsckMsgError, 0, 0, nullptr},
    {velkSnapshotInvalid, "Snapshot is invalid.", fsckMsgError, 0, 0, nullptr},
    {velkVolumeSuperblockInvalid, "Volume superblock is invalid.", fsckMsgError, 0, 0, nullptr},
    {velkFsRootTreeInvalid, "fsroot tree is invalid.", fsckMsgError, 0, 0, nullptr},
    {velkExtentRefTreeInvalid, "Extent ref tree is invalid.", fsckMsgError, 0, 0, nullptr},
    {velkSnapMetaTreeInvalid, "Snapshot metadata tree is invalid.", fsckMsgError, 0, 0, nullptr},
    {velkSpaceVerificationFailed, "Space Verification failed.", fsckMsgError, 0, 0, nullptr},
    {0, nullptr, 0, 0, 0, nullptr},
};

namespace {

void DefaultWriter(msg_ctx* ctx, const char* text) {
  FILE* out = ctx->out ? ctx->out : stdout;
  // Cleared before the text is written, so that the message does not land on a half-drawn progress
  // line.
  orv::progress_clear();  // the checker's progress line, when one is drawn
  fputs(text, out);
  fflush(out);
}

// Both prefixes are three characters wide, so the texts line up below each other.
const char* PlainPrefix(uint32_t type) {
  switch (type) {
    case fsckMsgVerify:
    case fsckMsgRepair:
    case fsckMsgSuccess:
    case fsckMsgFail:
      return "** ";
    case fsckMsgError:
    case fsckMsgDamageInfo:
    case fsckMsgInfo:
      return "   ";
    default:
      return "";
  }
}

char GuiLetter(uint32_t type) {
  switch (type) {
    case fsckMsgVerify:
    case fsckMsgRepair:
    case fsckMsgSuccess:
    case fsckMsgInfo:
      return 'S';
    case fsckMsgFail:
    case fsckMsgError:
    case fsckMsgDamageInfo:
      return 'E';
    case fsckMsgProgress:
      return '%';
    default:
      return '?';
  }
}

// Text for XML character data: "<", ">" and "&" become entities.
std::string XmlEscape(const char* s) {
  std::string out;
  // Checked before the loop reads through the pointer; a null string argument shows up as "(null)"
  // in the XML.
  if (s == nullptr) return "(null)";
  for (; *s; s++) {
    switch (*s) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      default:
        out += *s;
    }
  }
  return out;
}

// The plain form: type 1 formats its first argument with the rest; every other type
// "%s%s\n" of its prefix and the formatted text. Progress messages print nothing.
int PrintPlain(msg_ctx* ctx, const msg_entry* e, va_list ap) {
  if (e->type == fsckMsgNone) {
    // The caller's first argument is the format and the remaining ones feed it: 99 with "free form
    // %d|%s", 7, "x" writes "free form 7|x", without a prefix or an added newline.
    const char* fmt = va_arg(ap, const char*);
    if (fmt != nullptr) msgWriteV(ctx, fmt, ap);
    return 0;
  }
  if (e->type == fsckMsgProgress) return 0;
  // Formatting takes two passes, one to measure and one to write. vsnprintf uses up the list it is
  // given, so each pass gets its own copy of ap.
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(nullptr, 0, e->format, copy);
  va_end(copy);
  if (n < 0) {
    msgWrite(ctx, "%s", " * * * cannot allocate memory * * *\n");
    return 0;
  }
  // n does not count the terminator, hence the extra byte. Sizing the buffer from the measured
  // length keeps long names whole.
  char* text = static_cast<char*>(malloc(static_cast<size_t>(n) + 1));
  if (text == nullptr) {
    msgWrite(ctx, "%s", "* * * cannot allocate memory * * *\n");
    return 0;
  }
  va_copy(copy, ap);
  vsnprintf(text, static_cast<size_t>(n) + 1, e->format, copy);
  va_end(copy);
  msgWrite(ctx, "%s%s\n", PlainPrefix(e->type), text);
  free(text);
  return 0;
}

// Writes a header line, then one line per argument. Number 115 with "vol" and 3 gives (E,"The
// volume %1$@ could not be repaired after %2$@ attempts.",2), then "vol", then "3".
int PrintGui(msg_ctx* ctx, const msg_entry* e, va_list ap) {
  char* fmt = msgPlistFormat(e->format);
  if (fmt == nullptr) return -1;
  // Progress has no header; a value of 50 is just the line "(50 %)".
  if (e->number != fsckProgress) {
    msgWrite(ctx, "(%c,\"%s\",%d)\n", GuiLetter(e->type), fmt, static_cast<int>(e->arg_count));
  }
  free(fmt);
  for (uint32_t i = 0; i < e->arg_count; i++) {
    // Each case must take the argument with the type the caller passed, since va_arg also moves on
    // to the next one; a wrong type would spoil this value and those after it.
    switch (e->arg_types[i]) {
      case fsckTypeInt:
        msgWrite(ctx, "%d\n", va_arg(ap, int));
        break;
      case fsckTypeLong:
        msgWrite(ctx, "%ld\n", va_arg(ap, long));
        break;
      case fsckTypeString:
      case fsckTypePath:
      case fsckTypeFile:
      case fsckTypeDirectory:
      case fsckTypeVolume:
      case fsckTypeFSType:
        msgWrite(ctx, "%s\n", va_arg(ap, const char*));
        break;
      case fsckTypeProgress:
        msgWrite(ctx, "(%d %%)\n", va_arg(ap, int));
        break;
      default:
        msgWrite(ctx, "%p\n", va_arg(ap, void*));
    }
  }
  return 0;
}

const char* DictKey(uint32_t type) {
  switch (type) {
    case fsckTypePath:
      return "path";
    case fsckTypeFile:
      return "file";
    case fsckTypeDirectory:
      return "directory";
    case fsckTypeVolume:
      return "volumename";
    // PrintXml asks only for the five types that are written as a dictionary, so the file-system
    // type is the one that arrives here.
    default:
      return "fstype";
  }
}

int PrintXml(msg_ctx* ctx, const msg_entry* e, va_list ap) {
  char* fmt = msgPlistFormat(e->format);
  if (fmt == nullptr) return -1;
  // Building strings can throw when memory runs out. The exception is turned into -1 here, so it
  // does not pass through fsckPrint, which has C linkage and still has to end its argument list.
  try {
    // The placeholders replace the printf conversions first and the escaping comes after, so text
    // holds its own copy and fmt can be freed.
    std::string text = XmlEscape(fmt);
    free(fmt);
    msgWrite(ctx, "%s", "<plist version=\"1.0\">\n");
    msgWrite(ctx, "%s", "\t<dict>\n");
    msgWrite(ctx, "\t\t<key>%s</key> <string>%s</string>\n", "fsck_msg_type", msgTypeName(e->type));
    // A progress message carries only its type and the parameters array, with no number, verbosity
    // or text.
    if (e->number != fsckProgress) {
      msgWrite(ctx, "\t\t<key>%s</key> <integer>%s</integer>\n", "fsck_verbosity",
               e->verbosity ? "1" : "0");
      msgWrite(ctx, "\t\t<key>%s</key> <integer>%u</integer>\n", "fsck_msg_number", e->number);
      msgWrite(ctx, "\t\t<key>%s</key> <string>%s</string>\n", "fsck_msg_string", text.c_str());
    }
    // A message without arguments gets no "parameters" key at all, rather than an empty array.
    if (e->arg_count > 0) {
      msgWrite(ctx, "\t\t<key>%s</key>\n", "parameters");
      msgWrite(ctx, "%s", "\t\t<array>\n");
      for (uint32_t i = 0; i < e->arg_count; i++) {
        uint32_t t = e->arg_types[i];
        switch (t) {
          case fsckTypeInt:
          case fsckTypeProgress:
            msgWrite(ctx, "\t\t\t<integer>%d</integer>\n", va_arg(ap, int));
            break;
          case fsckTypeLong:
            msgWrite(ctx, "\t\t\t<integer>%ld</integer>\n", va_arg(ap, long));
            break;
          case fsckTypeString:
            msgWrite(ctx, "\t\t\t<string>%s</string>\n",
                     XmlEscape(va_arg(ap, const char*)).c_str());
            break;
          case fsckTypePath:
          case fsckTypeFile:
          case fsckTypeDirectory:
          case fsckTypeVolume:
          case fsckTypeFSType:
            msgWrite(ctx, "\t\t\t<dict><key>%s</key> <string>%s</string></dict>\n", DictKey(t),
                     XmlEscape(va_arg(ap, const char*)).c_str());
            break;
          default:
            msgWrite(ctx, "\t\t\t<integer>%p</integer>\n", va_arg(ap, void*));
        }
      }
      msgWrite(ctx, "%s", "\t\t</array>\n");
    }
    msgWrite(ctx, "%s", "\t</dict>\n");
    msgWrite(ctx, "%s", "</plist>\n");
  } catch (...) {
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" msg_ctx* msgCreate(void) {
  msg_ctx* ctx = static_cast<msg_ctx*>(calloc(1, sizeof(msg_ctx)));
  if (ctx == nullptr) return nullptr;
  ctx->writer = DefaultWriter;
  // calloc left 0 here, which is a valid descriptor number, so -1 stands for "none".
  ctx->saved_stdout = -1;
  if (msgAddMessages(ctx, fsck_base_messages) != 0) {
    msgDestroy(ctx);
    return nullptr;
  }
  return ctx;
}

extern "C" int msgSetLogWriter(msg_ctx* ctx, msg_writer_t writer) {
  if (ctx == nullptr) return -1;
  ctx->log_writer = writer;
  return 0;
}

extern "C" int msgSetStream(msg_ctx* ctx, FILE* stream) {
  if (ctx == nullptr) return -1;
  // A null stream is accepted: DefaultWriter then falls back to standard output.
  ctx->out = stream;
  return 0;
}

extern "C" int msgSetOutputFd(msg_ctx* ctx, int fd) {
  if (ctx == nullptr) return -1;
  FILE* f = fdopen(fd, "w");
  // When fdopen fails, the stream set earlier stays in use.
  if (f == nullptr) return -1;
  ctx->out = f;
  return 0;
}

extern "C" int msgSetVerbosity(msg_ctx* ctx, int verbosity) {
  if (ctx == nullptr) return -1;
  ctx->verbosity = static_cast<uint32_t>(verbosity);
  return 0;
}

extern "C" int msgGetVerbosity(const msg_ctx* ctx) {
  return ctx ? static_cast<int>(ctx->verbosity) : -1;
}

extern "C" int msgGetOutputStyle(const msg_ctx* ctx) { return ctx ? ctx->output_style : -1; }

extern "C" const char* msgTypeName(uint32_t type) {
  switch (type) {
    case fsckMsgVerify:
      return "VERIFY";
    case fsckMsgRepair:
      return "REPAIR";
    case fsckMsgSuccess:
      return "SUCCESS";
    case fsckMsgFail:
      return "FAIL";
    case fsckMsgError:
      return "ERROR";
    case fsckMsgDamageInfo:
      return "DAMAGEINFO";
    case fsckMsgInfo:
      return "INFORMATION";
    case fsckMsgProgress:
      return "PROGRESS";
    default:
      return "UNKNOWN";
  }
}

extern "C" uint32_t msgGetType(const msg_ctx* ctx, uint32_t number) {
  const msg_entry* e = msgFind(ctx, number);
  // 0 equals fsckMsgUnknown and no table row with a text uses it, so it can't be mistaken for a
  // real type.
  return e ? e->type : 0;
}

extern "C" int fsckPrint(msg_ctx* ctx, uint32_t number, ...) {
  if (ctx == nullptr) return -1;
  const msg_entry* msg = msgFind(ctx, number);
  if (msg == nullptr) {
    fprintf(stderr, "fsckPrint: no message number %u\n", number);
    assert(msg != NULL);
    // With NDEBUG defined the assert disappears, and abort still stops the program.
    abort();
  }
  int (*printer)(msg_ctx*, const msg_entry*, va_list) = nullptr;
  switch (ctx->output_style) {
    case fsckOutputPlain:
      printer = PrintPlain;
      break;
    case fsckOutputGUI:
      printer = PrintGui;
      break;
    case fsckOutputXML:
      printer = PrintXml;
      break;
    default:
      // Silent (and any other style): nothing on the output, but the log copy is written.
      break;
  }
  va_list ap;
  va_start(ap, number);
  va_list copy;
  // The arguments are read twice, by the log pass and by the styled printer. The log pass works on
  // the copy, so ap still stands at the first argument for the second reader.
  va_copy(copy, ap);
  // Both passes write through the same functions, and this flag marks the log pass. It must be
  // back at 0 before the styled printer runs, or that output would count as log text too.
  ctx->log_pass = 1;
  int r = PrintPlain(ctx, msg, copy);
  ctx->log_pass = 0;
  va_end(copy);
  // Type 1 was finished by the log pass, whose result is kept. For the other types the styled
  // printer decides the result, and a style without a printer gives 0.
  if (msg->type != fsckMsgNone) r = printer ? printer(ctx, msg, ap) : 0;
  va_end(ap);
  return r;
}

extern "C" int msgAskYesNo(msg_ctx* ctx, const char* format, ...) {
  if (ctx == nullptr) return -1;
  // Outside plain style the question is not written, as free text would break the line protocol or
  // the property lists; the answer comes from the mode alone.
  if (ctx->output_style != fsckOutputPlain) {
    if (ctx->answer_mode == fsckAnswerYes) return 1;
    if (ctx->answer_mode == fsckAnswerNo) return 0;
    return -1;
  }
  va_list ap;
  va_start(ap, format);
  va_list copy;
  // The question may have to be written again, so ap itself is never consumed; each writing uses a
  // fresh copy.
  va_copy(copy, ap);
  msgWriteV(ctx, format, copy);
  va_end(copy);
  int answer = -1;
  if (ctx->answer_mode == fsckAnswerNo) {
    msgWrite(ctx, "%s", "NO\n");
    answer = 0;
  } else if (ctx->answer_mode == fsckAnswerYes) {
    msgWrite(ctx, "%s", "YES\n");
    answer = 1;
  } else {
    // getline allocates and grows this buffer and reuses it in each round, so it is freed once,
    // after the loop.
    char* line = nullptr;
    size_t cap = 0;
    int retries = 0;
    while (answer < 0) {
      ssize_t n = getline(&line, &cap, stdin);
      if (n > 0 && (line[0] == 'N' || line[0] == 'n')) {
        answer = 0;
      } else if (n > 0 && (line[0] == 'Y' || line[0] == 'y')) {
        answer = 1;
      } else {
        // n is -1 at end of input, which counts as an empty line. Only empty input can end the
        // loop without an answer: other text such as "maybe" raises retries but is always asked
        // again.
        bool empty = n <= 0 || line[0] == '\n';
        // With no input at all the question appears 11 times, the first plus ten retries; the next
        // empty read answers no.
        if (empty && retries >= 10) {
          msgWrite(ctx, "%s", "\n");
          answer = 0;
          break;
        }
        retries++;
        va_copy(copy, ap);
        msgWriteV(ctx, format, copy);
        va_end(copy);
      }
    }
    free(line);
  }
  va_end(ap);
  return answer;
}
