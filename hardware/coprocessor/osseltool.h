// osseltool: the secure co-processor utility's command line and commands, shared by its
// main (osseltool_main.cc), the options (osseltool_options.cc) and the commands that talk to
// the co-processor manager's user client (osseltool_commands.cc).
#pragma once

#include <cstddef>
#include <cstdint>

namespace orv::osseltool {

constexpr int kStatusUsage = 22;
constexpr int kStatusFailed = 5;

enum { OSSEL_TEST_NONE, OSSEL_TEST_ALL, OSSEL_TEST_BY_NAME, OSSEL_TEST_LIST };

struct Options {
  bool ping = false, log = false, raw_log = false, secmode = false, nap = false, sleep = false;
  bool pingflood = false, new_nonce = false, kill_nonce = false, xart_erase_all = false;
  bool xart_list = false, wait = false, preflight = false, load = false, boot_check = false;
  bool dump = false, xart_erase_uuid = false, uuid_given = false;
  bool create = false, share = false, get = false, put = false, do_pair = false;
  char path[1024] = {};
  int selector = 0;
  char rom[32] = {};
  char art[32] = {};
  char object[32] = {};
  char pair[32] = {};
  long long size = 0;
  uint32_t service = 0;
  long long minblocks = 0;
  bool rng = false;
  long long rng_count = 0;
  int in_fd = -1, out_fd = -1;
  int test_cmd = OSSEL_TEST_NONE;
  uint32_t test_category = 0, test_code = 0;
  int test_in = -1, test_out = -1;
  uint8_t uuid[16] = {};
  int location = -1;
};

// The program's name as it was called (messages start with it).
extern const char* g_prog;
// The value of "--art-set", as given.
constexpr size_t kArtValueSize = 2049;
extern char g_art_value[kArtValueSize];

// A four-character code from up to four characters (blanks fill the rest).
uint32_t four_cc(const char* s);
// Copies an argument into a fixed buffer, cut to fit.
void copy_arg(char* dst, size_t cap, const char* src);
// Hexadecimal text into bytes: the count converted (up to the first pair that is not
// hexadecimal), -1 for an odd length, -2 when it does not fit.
int hex_to_bytes(const char* hex, uint8_t* out, size_t cap);
// The text after a leading "0x", if any.
const char* skip_0x(const char* s);

// Prints the usage on standard error.
void usage();
// Parses the command line; 0 to go on, else the exit status.
int parse_options(int argc, char** argv, Options* o);
// Connects to the co-processor manager (waiting for it when asked); 0 or the exit status.
int connect_manager(bool wait);
// Loads firmware from PATH (NULL: the copy in memory) with the load selector; false on failure.
bool load_firmware(const char* path, int selector, bool preflight);
// Runs the commands the options ask for; the exit status.
int run_commands(Options& o, int argc, char** argv);

}  // namespace orv::osseltool
