// joinpath: makes hard or symbolic links from the command line.
//
// The program has two personalities, chosen by the last path component of the name it was
// started under (argv[0]):
//   - "link": exactly two operands, no options; one hard link, as make_link() with every
//     option off. Anything else prints the usage and gives exit status 1.
//   - any other name: the options "Ffhinsv" (F remove directories, f force, h/n do not follow
//     a target symbolic link, i interactive, s symbolic, v verbose), then one source and an
//     optional target, or several sources and a target directory.
// The exit status is the bitwise or of the make_link() results (0 or 1); usage errors and
// errors about the target directory of the multi-source form give 1 before any link is made.
//
// Absolute paths go through the device directory (ORVANE_ROOT); the text of a symbolic link
// is the source exactly as given, and messages name paths as given.
#pragma once

#include <cstdio>

namespace orv::link {

// Runs the tool. out and err receive the verbose lines and the warnings; in is read for the
// interactive prompt's answer. Returns the exit status.
// Writes the three-line usage text to err; returns the exit status 1.
int print_link_usage(FILE* err);

int joinpath_main(int argc, char** argv, FILE* in, FILE* out, FILE* err);

}  // namespace orv::link
