// The command-line conventions every program shares: --help, --version and the answer to a
// bad option.
//
// A program calls cli_standard_options first thing in main. When its first argument is
// "--help" the usage text goes to standard output and the status is 0; when it is
// "--version" the line "NAME (orvane) VERSION" goes to standard output and the status is 0;
// any other command line returns -1 and the program parses it as before. Only the first
// argument is looked at, so a later "--help" (an operand, a child's argument) is never taken.
//
// cli_bad_usage prints the usage text to standard error and returns the status the caller
// exits with (64, EX_USAGE, unless the program's own rules fix another).
#pragma once

namespace orv {

constexpr int kUsageStatus = 64;

// The tool set's version ("0.9.0").
const char* cli_version();

// The name a program was run under, for its messages: the last component of argv[0], or
// fallback when there is no argv[0] or it is empty.
const char* cli_program_name(int argc, char** argv, const char* fallback);

// See above. usage is the full text, ending in a line feed.
int cli_standard_options(int argc, char** argv, const char* name, const char* usage);

// The same, for a program whose usage text is printed by a function that writes to standard
// error: for --help the function runs with standard error sent to standard output.
int cli_standard_options(int argc, char** argv, const char* name, void (*print_usage)());

// Only the "--version" half of cli_standard_options, for programs whose own rules already
// fix what "--help" prints.
int cli_version_option(int argc, char** argv, const char* name);

// For a program that parses its few options by hand: walks the options before the first
// operand (or "--") and refuses an unknown one with "NAME: unknown option 'ARG'" and the usage
// on standard error, returning status; returns -1 when every option is known. shorts is a
// getopt-style string ("sr:": -s, and -r with a value), or nullptr when any short option is
// the program's to judge; longs is a nullptr-terminated list of long options ("--cancel"),
// or nullptr for none.
int cli_check_options(int argc, char** argv, const char* name, const char* shorts,
                      const char* const* longs, const char* usage, int status = kUsageStatus);

// The two above in the order every such program calls them: cli_standard_options, then
// cli_check_options on what is left; returns the first status that is not -1.
int cli_options(int argc, char** argv, const char* name, const char* shorts,
                const char* const* longs, const char* usage, int status = kUsageStatus);

// Prints usage to standard error; returns status.
int cli_bad_usage(const char* usage, int status = kUsageStatus);

}  // namespace orv
