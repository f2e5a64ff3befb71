// The converter's numbered-message module. See conv_messages.h.
#include "container-tools/convert/conv_messages.h"

#include <assert.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

enum : uint32_t {
  kTypeFree = 1,
  kTypeInformation = 2,
  kTypeProgress = 3,
  kTypePre = 4,
  kTypePost = 5,
  kTypeFail = 6,
};
enum : uint32_t { kArgInt = 1, kArg64 = 2, kArgString = 3, kArgInt8 = 8 };

const uint32_t kArgsExec[] = {kArgString, kArgString};
const uint32_t kArgsProgress[] = {kArgInt8};
uint32_t kArgsPre[42];
uint32_t kArgsPost[20];

struct tables_init {
  tables_init() {
    for (int i = 0; i < 42; i++) kArgsPre[i] = (i % 2) ? kArg64 : kArgString;
    for (int i = 0; i < 20; i++) {
      const int pair = i / 2;
      kArgsPost[i] = !(i % 2) ? kArgString : pair < 4 ? kArgInt : pair < 9 ? kArg64 : kArgString;
    }
  }
} g_tables_init;

const msg_entry kTable[] = {
    {kMsgFreeText, "", kTypeFree, 0, 0, nullptr},
    {kMsgExecuting, "Executing %s (version %s).", kTypeInformation, 1, 2, kArgsExec},
    {kMsgProgress, "%d %%", kTypeProgress, 0, 1, kArgsProgress},
    {kMsgPreConvStats, "prevConvStats", kTypePre, 0, 42, kArgsPre},
    {kMsgPostConvStats, "postConvStats", kTypePost, 0, 20, kArgsPost},
    {0, nullptr, 0, 0, 0, nullptr},
};

const char* type_name(uint32_t t) {
  switch (t) {
    case kTypeInformation:
      return "INFORMATION";
    case kTypeProgress:
      return "PROGRESS";
    case kTypePre:
      return "PRECONVSTAT";
    case kTypePost:
      return "POSTCONVSTAT";
    case kTypeFail:
      return "FAIL";
    default:
      return "UNKNOWN";
  }
}

int plain(msg_ctx* ctx, const msg_entry* m, va_list ap) {
  if (m->type == kTypeProgress) return 0;
  char buf[1024];
  va_list copy;
  va_copy(copy, ap);
  const int n = vsnprintf(buf, sizeof buf, m->format, copy);
  va_end(copy);
  if (n < 0) return -1;
  const char* prefix = m->type == kTypeInformation ? "   " : m->type == kTypeFail ? "** " : "";
  msgWrite(ctx, "%s%s\n", prefix, buf);
  return 0;
}

int xml(msg_ctx* ctx, const msg_entry* m, va_list ap) {
  char* fmt = msgPlistFormat(m->format);
  if (!fmt) return -1;
  std::string out = "<plist version=\"1.0\">\n\t<dict>\n";
  char line[1200];
  snprintf(line, sizeof line, "\t\t<key>%s</key> <string>%s</string>\n", "velkmigrate_msg_type",
           type_name(m->type));
  out += line;
  if (m->number != kMsgProgress) {
    snprintf(line, sizeof line, "\t\t<key>%s</key> <integer>%s</integer>\n",
             "velkmigrate_verbosity", m->verbosity ? "1" : "0");
    out += line;
    snprintf(line, sizeof line, "\t\t<key>%s</key> <integer>%u</integer>\n",
             "velkmigrate_msg_number", m->number);
    out += line;
    snprintf(line, sizeof line, "\t\t<key>%s</key> <string>%s</string>\n", "velkmigrate_msg_string",
             fmt);
    out += line;
  }
  free(fmt);
  if (m->arg_count) {
    out += "\t\t<key>parameters</key>\n\t\t<array>\n";
    for (uint32_t i = 0; i + 1 < m->arg_count + 1 && i < m->arg_count; i += 2) {
      const char* name = va_arg(ap, const char*);
      snprintf(line, sizeof line, "\t\t\t<key>%s</key> ", name ? name : "");
      out += line;
      const uint32_t t = i + 1 < m->arg_count ? m->arg_types[i + 1] : kArgInt;
      switch (t) {
        case kArg64:
          snprintf(line, sizeof line, "<integer>%lld</integer>\n", va_arg(ap, long long));
          break;
        case kArgString: {
          const char* s = va_arg(ap, const char*);
          snprintf(line, sizeof line, "<string>%s</string>\n", s ? s : "");
          break;
        }
        default:
          snprintf(line, sizeof line, "<integer>%d</integer>\n", va_arg(ap, int));
          break;
      }
      out += line;
    }
    out += "\t\t</array>\n";
  }
  out += "\t</dict>\n</plist>\n";
  msgWrite(ctx, "%s", out.c_str());
  return 0;
}

}  // namespace

extern "C" {

void msgDefaultWriter(msg_ctx* ctx, const char* text) {
  FILE* f = nullptr;
  if (ctx && ctx->saved_stdout >= 0) {
    if (!ctx->out) ctx->out = fdopen(dup(ctx->saved_stdout), "w");
    f = ctx->out;
  }
  if (!f) f = stdout;
  fputs(text, f);
  fflush(f);
}

msg_ctx* msgCreate(void) {
  auto* ctx = static_cast<msg_ctx*>(calloc(1, sizeof(msg_ctx)));
  if (!ctx) return nullptr;
  ctx->saved_stdout = -1;
  ctx->writer = msgDefaultWriter;
  ctx->output_style = kMsgStylePlain;
  if (msgAddMessages(ctx, kTable) != 0) {
    msgDestroy(ctx);
    return nullptr;
  }
  return ctx;
}

int msgRedirectOutputToLog(msg_ctx* ctx, const char* path) {
  if (!ctx) return -1;
  ctx->saved_stdout = dup(1);
  // The log's directory is writable by everyone: no symbolic link is followed and only a
  // regular file is written.
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) close(fd);
    printf("Failed to open file\n");
    return -1;
  }
  fflush(stdout);
  fflush(stderr);
  dup2(fd, 1);
  dup2(fd, 2);
  close(fd);
  return 0;
}

uint32_t msgGetType(const msg_ctx* ctx, uint32_t number) {
  const msg_entry* m = msgFind(ctx, number);
  return m ? m->type : 0;
}

int hfsPrintV(msg_ctx* ctx, uint32_t number, va_list ap) {
  if (!ctx) return -1;
  const msg_entry* m = msgFind(ctx, number);
  assert(m != nullptr && "msg != NULL");
  if (!m) abort();
  if (m->type == kTypeFree) return 0;
  if (ctx->output_style == kMsgStylePlain) return plain(ctx, m, ap);
  if (ctx->output_style == kMsgStyleXML) return xml(ctx, m, ap);
  return 0;
}

int hfsPrint(msg_ctx* ctx, uint32_t number, ...) {
  va_list ap;
  va_start(ap, number);
  const int r = hfsPrintV(ctx, number, ap);
  va_end(ap);
  return r;
}

int msgAskYesNo(msg_ctx* ctx, const char* format, ...) {
  if (!ctx) return -1;
  if (ctx->output_style != kMsgStylePlain) {
    return ctx->answer_mode == 1 ? 0 : ctx->answer_mode == 2 ? 1 : -1;
  }
  for (int asked = 0; asked < 10; asked++) {
    va_list ap;
    va_start(ap, format);
    msgWriteV(ctx, format, ap);
    va_end(ap);
    if (ctx->answer_mode == 1) return msgWrite(ctx, "NO\n"), 0;
    if (ctx->answer_mode == 2) return msgWrite(ctx, "YES\n"), 1;
    char line[64];
    if (!fgets(line, sizeof line, stdin)) continue;
    if (line[0] == 'n' || line[0] == 'N') return 0;
    if (line[0] == 'y' || line[0] == 'Y') return 1;
  }
  msgWrite(ctx, "\n");
  return 0;
}

}  // extern "C"
