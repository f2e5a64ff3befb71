// The ParallelPatch and package-patch verbs of suvel-dev (assets_cmds.cc).
#pragma once

// argv[0] is the sub-verb of "assets" (identify, size, apply, extract, remove, link);
// returns the exit status (2 on bad usage).
int assets_cmd(int argc, char** argv);
// "package-patch" with its arguments after the verb.
int package_patch_cmd(int argc, char** argv);
