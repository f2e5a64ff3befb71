// The archive verbs of suvel-dev (archive_cmds.cc).
#pragma once

// argv[0] is the sub-verb ("create", "list", "extract", "index"); returns the exit status.
int archive_cmd(int argc, char** argv);
