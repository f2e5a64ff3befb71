// The mount map verbs of suvel-dev (mountmap_cmds.cc).
#pragma once

// argv[0] is the sub-verb (build, ls, stat, cat); returns the exit status (2 on bad usage).
int mountmap_cmd(int argc, char** argv);
