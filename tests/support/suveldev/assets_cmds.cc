// suvel-dev assets ... and package-patch: the ParallelPatch driver and the package patch.
//
//   assets identify DIR                  prints the kind (1, 2, 3); exit 1 when invalid
//   assets size [--prepare] DIR          "payload N" and "patches M" (bytes)
//   assets apply [-v N] [-j N] [--prepare] [--keep] [--static] [--force-compress]
//                [--orig DIR] TARGET ASSETS
//                                        applies the patch tree; prints "progress P" per
//                                        report and "rejected PATH" per rejected patch
//   assets extract [-v N] [-t N] [--prepare] [--keep] TARGET ASSETS
//                                        extracts the payload; prints "progress P" and
//                                        "space DIR BYTES" per request
//   assets remove|link [-v N] [--keep] TARGET ASSETS
//                                        the removal list or the link list
//   package-patch [-v N] [-t N] IN|- OUT PATCH
//                                        rebuilds a package ("-": no input package)
// Each of apply and extract ends with "status 0x%08x"; the exit status is 0 for status 0.
#include "tests/support/suveldev/assets_cmds.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "platform/plist/yk.h"
#include "update/patch/package_patch.h"
#include "update/patch/parallel_patch.h"

namespace {

struct Options {
  int verbosity = 0;
  int threads = 0;
  int jobs = 1;
  bool prepare = false;
  bool keep = false;
  bool setStatic = false;
  bool force = false;
  const char* orig = nullptr;
  int first_arg = 0;
};

// Parses the leading options; false on an unknown one.
bool parse(int argc, char** argv, int from, Options* o) {
  int i = from;
  for (; i < argc && argv[i][0] == '-' && argv[i][1]; i++) {
    const std::string a = argv[i];
    const bool has_value = i + 1 < argc;
    if (a == "-v" && has_value)
      o->verbosity = atoi(argv[++i]);
    else if (a == "-t" && has_value)
      o->threads = atoi(argv[++i]);
    else if (a == "-j" && has_value)
      o->jobs = atoi(argv[++i]);
    else if (a == "--orig" && has_value)
      o->orig = argv[++i];
    else if (a == "--prepare")
      o->prepare = true;
    else if (a == "--keep")
      o->keep = true;
    else if (a == "--static")
      o->setStatic = true;
    else if (a == "--force-compress")
      o->force = true;
    else
      return false;
  }
  o->first_arg = i;
  return true;
}

void print_progress(void*, int percent) {
  printf("progress %d\n", percent);
  fflush(stdout);
}

void print_space(void*, const char* dir, size_t bytes) {
  printf("space %s %zu\n", dir, bytes);
  fflush(stdout);
}

int apply(const Options& o, const char* target, const char* assets) {
  YkMutableArrayRef rejected = YkArrayCreateMutable(nullptr, 0, &kYkTypeArrayCallBacks);
  ParallelPatchParams p;
  memset(&p, 0, sizeof p);
  p.verbosity = o.verbosity;
  p.origDir = o.orig;
  p.targetDir = target;
  p.assetsDir = assets;
  p.nWorkerThreads = o.jobs;
  p.prepare = o.prepare;
  p.fOptions = {o.setStatic ? 1 : 0, o.force ? 1 : 0};
  p.rejectedPatches = rejected;
  p.keepAssets = o.keep;
  p.progressProc = print_progress;
  const uint32_t rc = ParallelPatchApplyPatches(&p);
  for (YkIndex i = 0; i < YkArrayGetCount(rejected); i++) {
    char buf[1024];
    if (YkStringGetCString(static_cast<YkStringRef>(YkArrayGetValueAtIndex(rejected, i)), buf,
                           sizeof buf, kYkStringEncodingUTF8))
      printf("rejected %s\n", buf);
  }
  YkRelease(rejected);
  printf("status 0x%08x\n", rc);
  return rc == 0 ? 0 : 1;
}

int extract(const Options& o, const char* target, const char* assets) {
  ParallelPatchExtractParams p;
  memset(&p, 0, sizeof p);
  p.verbosity = o.verbosity;
  p.targetDir = target;
  p.assetsDir = assets;
  p.nWorkerThreads = o.threads;
  p.reserved = 2;
  p.prepare = o.prepare;
  p.fOptions = {o.setStatic ? 1 : 0, o.force ? 1 : 0};
  p.keepAssets = o.keep;
  p.progressProc = print_progress;
  p.spaceProc = print_space;
  const uint32_t rc = ParallelPatchExtractPayload(&p);
  printf("status 0x%08x\n", rc);
  return rc == 0 ? 0 : 1;
}

}  // namespace

int assets_cmd(int argc, char** argv) {
  if (argc < 1) return 2;
  const std::string verb = argv[0];
  Options o;
  if (!parse(argc, argv, 1, &o)) return 2;
  const int left = argc - o.first_arg;
  char** args = argv + o.first_arg;
  if (verb == "identify" && left == 1) {
    const int kind = ParallelPatchIdentifyAssets(args[0]);
    if (kind < 0) return 1;
    printf("%d\n", kind);
    return 0;
  }
  if (verb == "size" && left == 1) {
    ParallelPatchAssetsSize s;
    if (ParallelPatchGetAssetsSize(args[0], o.prepare, &s) != 0) return 1;
    printf("payload %zu\npatches %zu\n", s.payloadSize, s.patchesSize);
    return 0;
  }
  if (left != 2) return 2;
  if (verb == "apply") return apply(o, args[0], args[1]);
  if (verb == "extract") return extract(o, args[0], args[1]);
  if (verb == "remove" || verb == "link") {
    ParallelPatchFilesParams p = {o.verbosity, args[0], args[1], o.keep};
    const int rc = verb == "remove" ? ParallelPatchRemoveFiles(&p) : ParallelPatchLinkFiles(&p);
    return rc == 0 ? 0 : 1;
  }
  return 2;
}

int package_patch_cmd(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, 0, &o) || argc - o.first_arg != 3) return 2;
  char** args = argv + o.first_arg;
  PackagePatchParams p = {strcmp(args[0], "-") == 0 ? nullptr : args[0], args[1], args[2],
                          o.threads, o.verbosity};
  return PackagePatch(&p) == 0 ? 0 : 1;
}
