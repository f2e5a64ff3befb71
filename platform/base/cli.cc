/*
 * Answers the conventional options at the start of a program and refuses unknown ones; -1 means
 * "not answered, carry on", and 0 or more is a status to exit with. cli_options tries the standard
 * options first and only then walks the rest, and a refusal ends in cli_bad_usage. Nothing is kept
 * between calls, and argv is only read.
 */
#include "platform/base/cli.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "platform/base/version.h"

namespace orv {

const char* cli_version() { return ORVANE_VERSION; }

const char* cli_program_name(int argc, char** argv, const char* fallback) {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr || *argv[0] == '\0') return fallback;
  const char* slash = strrchr(argv[0], '/');
  return slash ? slash + 1 : argv[0];
}

int cli_version_option(int argc, char** argv, const char* name) {
  if (argc < 2 || argv == nullptr || argv[1] == nullptr) return -1;
  if (strcmp(argv[1], "--version") != 0) return -1;
  printf("%s (orvane) %s\n", name, ORVANE_VERSION);
  fflush(stdout);
  return 0;
}

int cli_standard_options(int argc, char** argv, const char* name, const char* usage) {
  if (argc < 2 || argv == nullptr || argv[1] == nullptr) return -1;
  if (strcmp(argv[1], "--help") == 0) {
    fputs(usage, stdout);
    fflush(stdout);
    return 0;
  }
  return cli_version_option(argc, argv, name);
}

int cli_standard_options(int argc, char** argv, const char* name, void (*print_usage)()) {
  if (argc < 2 || argv == nullptr || argv[1] == nullptr) return -1;
  if (strcmp(argv[1], "--help") != 0) return cli_version_option(argc, argv, name);
  // Text already buffered must leave through the descriptors it was written for, before descriptor
  // 2 is repointed.
  fflush(stdout);
  fflush(stderr);
  const int saved = dup(STDERR_FILENO);
  if (saved < 0 || dup2(STDOUT_FILENO, STDERR_FILENO) < 0) {
    if (saved >= 0) close(saved);
    print_usage();  // cannot move it: standard error then
    return 0;
  }
  print_usage();
  // Anything still buffered has to go out while descriptor 2 leads to standard output; after the
  // restore it would reach standard error.
  fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  return 0;
}

int cli_check_options(int argc, char** argv, const char* name, const char* shorts,
                      const char* const* longs, const char* usage, int status) {
  for (int i = 1; i < argc && argv[i] != nullptr; i++) {
    const char* a = argv[i];
    // A lone "-" counts as an operand, so it ends the walk too.
    if (a[0] != '-' || a[1] == 0 || strcmp(a, "--") == 0) return -1;
    bool known = false;
    if (a[1] == '-') {
      for (const char* const* l = longs; l != nullptr && *l != nullptr && !known; l++)
        known = strcmp(*l, a) == 0;
    } else if (shorts == nullptr) {
      known = true;
    } else {
      known = true;
      for (const char* p = a + 1; *p && known; p++) {
        // A ':' in shorts is a marker, not an option: without this test "-:" would pass against
        // "sr:".
        const char* at = *p == ':' ? nullptr : strchr(shorts, *p);
        known = at != nullptr;
        // With "sr:", "-rdir" stops here with "dir" as the value, "-sr dir" also skips the next
        // argument, and "-sx" goes on to refuse x.
        if (known && at[1] == ':') {
          if (p[1] == 0) i++;  // the value is the next argument
          break;
        }
      }
    }
    if (!known) {
      fprintf(stderr, "%s: unknown option '%s'\n", name, a);
      return cli_bad_usage(usage, status);
    }
  }
  return -1;
}

int cli_options(int argc, char** argv, const char* name, const char* shorts,
                const char* const* longs, const char* usage, int status) {
  if (const int s = cli_standard_options(argc, argv, name, usage); s >= 0) return s;
  return cli_check_options(argc, argv, name, shorts, longs, usage, status);
}

int cli_bad_usage(const char* usage, int status) {
  fflush(stdout);
  fputs(usage, stderr);
  return status;
}

}  // namespace orv
