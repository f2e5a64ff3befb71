#include "services/link/joinpath.h"

#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"

namespace orv::link {
namespace {

// Size of the buffers for a source name and the joined target name, terminator included.
constexpr size_t kPathBuf = 1024;

struct Options {
  bool remove_dirs = false;  // F
  bool force = false;        // f
  bool no_follow = false;    // h, n
  bool interactive = false;  // i
  bool symbolic = false;     // s
  bool verbose = false;      // v
  char arrow = '=';
};

struct Tool {
  Options opt;
  const char* progname = "joinpath";
  FILE* in = nullptr;
  FILE* out = nullptr;
  FILE* err = nullptr;

  // "<program>: <path>: <reason>" for one of the system's error numbers.
  void warn_code(const char* path, int code) const {
    std::fprintf(err, "%s: %s: %s\n", progname, path, orv_strerror(code));
  }
  // The same for the errno a failed system call left.
  void warn_errno(const char* path) const { warn_code(path, orv_errno()); }

  int make_link(const char* source, const char* target, bool target_is_dir) const;
  bool remove_target(const char* target) const;
  bool confirm(const char* target) const;
};

// Host path for a system call: absolute paths land in the device directory.
std::string host(const char* p) { return orv::path(p); }

const char* last_component(const char* p) {
  const char* s = std::strrchr(p, '/');
  return s != nullptr ? s + 1 : p;
}

// The last path component of `source` copied into `buf` (trailing slashes ignored; "/" for a
// name made only of slashes). False when the source does not fit the buffer.
bool source_base(const char* source, char (&buf)[kPathBuf]) {
  size_t n = std::strlen(source);
  if (n + 1 > kPathBuf) return false;
  std::memcpy(buf, source, n + 1);
  while (n > 1 && buf[n - 1] == '/') buf[--n] = '\0';
  const char* b = last_component(buf);
  if (*b == '\0') b = buf;  // only slashes
  std::memmove(buf, b, std::strlen(b) + 1);
  return true;
}

bool Tool::remove_target(const char* target) const {
  std::string h = host(target);
  struct stat st {};
  bool is_dir = ::lstat(h.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  int rc = (opt.remove_dirs && is_dir) ? ::rmdir(h.c_str()) : ::unlink(h.c_str());
  if (rc != 0) {
    warn_errno(target);
    return false;
  }
  return true;
}

// The interactive prompt; true when the answer starts with "y" or "Y". Only the first
// character of the line is kept, the rest is read and dropped, so no answer is stored.
bool Tool::confirm(const char* target) const {
  std::fflush(out);
  std::fprintf(err, "replace %s? ", target);
  std::fflush(err);
  int first = std::fgetc(in);
  int c = first;
  while (c != EOF && c != '\n') c = std::fgetc(in);
  if (first == 'y' || first == 'Y') return true;
  std::fprintf(err, "not replaced\n");
  return false;
}

int Tool::make_link(const char* source, const char* target, bool target_is_dir) const {
  struct stat st {};
  if (!opt.symbolic) {
    if (::stat(host(source).c_str(), &st) != 0) {
      warn_errno(source);
      return 1;
    }
    if (S_ISDIR(st.st_mode)) {
      warn_code(source, ORV_EISDIR);
      return 1;
    }
  }

  char joined[kPathBuf];
  if (!target_is_dir) {
    std::string h = host(target);
    if (::lstat(h.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      target_is_dir = true;
    } else if (!opt.no_follow && ::stat(h.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      target_is_dir = true;
    }
  }
  if (target_is_dir) {
    char base[kPathBuf];
    if (!source_base(source, base)) {
      warn_code(source, ORV_ENAMETOOLONG);
      return 1;
    }
    int n = std::snprintf(joined, sizeof joined, "%s/%s", target, base);
    if (n < 0 || static_cast<size_t>(n) >= sizeof joined) {
      warn_code(source, ORV_ENAMETOOLONG);
      return 1;
    }
    target = joined;
  }

  std::string htarget = host(target);
  bool exists = ::lstat(htarget.c_str(), &st) == 0;
  if (exists && opt.force) {
    if (!remove_target(target)) return 1;
  } else if (exists && opt.interactive) {
    if (!confirm(target)) return 1;
    if (!remove_target(target)) return 1;
  }

  // A symbolic link holds the source as given; a hard link needs the source's host path.
  int rc = opt.symbolic ? ::symlink(source, htarget.c_str())
                        : ::link(host(source).c_str(), htarget.c_str());
  if (rc != 0) {
    warn_errno(target);
    return 1;
  }
  if (opt.verbose) std::fprintf(out, "%s %c> %s\n", target, opt.arrow, source);
  return 0;
}

int usage(FILE* err) {
  std::fprintf(err,
               "usage: joinpath [-Ffhinsv] source_file [target_file]\n"
               "       joinpath [-Ffhinsv] source_file ... target_dir\n"
               "       link source_file target_file\n");
  return 1;
}

}  // namespace

int print_link_usage(FILE* err) { return usage(err); }

int joinpath_main(int argc, char** argv, FILE* in, FILE* out, FILE* err) {
  Tool tool;
  tool.in = in;
  tool.out = out;
  tool.err = err;
  if (argc > 0 && argv[0] != nullptr) tool.progname = last_component(argv[0]);
  bool as_link = std::strcmp(tool.progname, "link") == 0;

  // The standard option parser: options first, "--" ends them, no reordering.
  optind = 1;
  opterr = 1;
  Options& o = tool.opt;
  int ch;
  while ((ch = ::getopt(argc, argv, as_link ? "+" : "+Ffhinsv")) != -1) {
    if (as_link) return print_link_usage(err);
    switch (ch) {
      case 'F':
        o.remove_dirs = true;
        break;
      case 'f':
        o.force = true;
        o.interactive = false;
        break;
      case 'h':
      case 'n':
        o.no_follow = true;
        break;
      case 'i':
        o.interactive = true;
        o.force = false;
        break;
      case 's':
        o.symbolic = true;
        break;
      case 'v':
        o.verbose = true;
        break;
      default:
        return print_link_usage(err);
    }
  }
  char** ops = argv + optind;
  int nops = argc - optind;

  if (as_link) {
    if (nops != 2) return print_link_usage(err);
    return tool.make_link(ops[0], ops[1], false);
  }

  o.arrow = o.symbolic ? '-' : '=';
  if (!o.symbolic) o.remove_dirs = false;
  if (o.remove_dirs && !o.interactive) o.force = true;

  switch (nops) {
    case 0:
      return print_link_usage(err);
    case 1:
      return tool.make_link(ops[0], ".", true);
    case 2:
      return tool.make_link(ops[0], ops[1], false);
    default:
      break;
  }
  const char* dir = ops[nops - 1];
  std::string hdir = host(dir);
  struct stat st {};
  if (o.no_follow && ::lstat(hdir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    tool.warn_code(dir, ORV_ENOTDIR);
    return 1;
  }
  if (::stat(hdir.c_str(), &st) != 0) {
    tool.warn_errno(dir);
    return 1;
  }
  if (!S_ISDIR(st.st_mode)) return print_link_usage(err);
  int status = 0;
  for (int i = 0; i < nops - 1; ++i) status |= tool.make_link(ops[i], dir, true);
  return status;
}

}  // namespace orv::link
