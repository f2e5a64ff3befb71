/*
 * Carries out the profiler sub-commands: switching it on and off, sending component configs,
 * showing state and logs, and following records live. profile_command picks the action by name,
 * and a name it does not know starts a one-shot run that configures, enables, monitors and then
 * undoes its setup. Requests go two ways, to the firmware through the zelo calls on the "profile"
 * service and to the kext through a profiler_conn. The interrupt flag is the only shared state;
 * the signal handler sets it and the monitor loop polls it.
 */
#include "hardware/buttons/profile_command.h"

#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "hardware/buttons/profile_output.h"
#include "hardware/buttons/zelo_calls.h"
#include "hardware/buttons/zelo_util.h"
#include "platform/clock/clock.h"

namespace {

// The type a signal handler may write portably; volatile makes the monitor loop read it afresh on
// each pass.
volatile sig_atomic_t g_interrupted = 0;

void on_interrupt(int) { g_interrupted = 1; }

// Installs the interrupt handler for the life of a sub-command.
struct InterruptScope {
  // The flag is cleared before the handler goes in, so an interrupt from an earlier sub-command
  // cannot stop this one.
  InterruptScope() {
    g_interrupted = 0;
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = on_interrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
  }
  // Puts back the default action, not whatever handler was installed before the scope began.
  ~InterruptScope() { signal(SIGINT, SIG_DFL); }
};

constexpr int kComponentsCapacity = 1440;
constexpr int kEventSourceCapacity = 12800;
constexpr double kQueueWaitSeconds = 0.05;

void usage() {
  static const char* lines[] = {"usage:",
                                "    pressmeter --profile enable",
                                "    pressmeter --profile disable",
                                "    pressmeter --profile flush",
                                "    pressmeter --profile config <profiler>:<component> ...",
                                "    pressmeter --profile get-config",
                                "    pressmeter --profile get-logs",
                                "    pressmeter --profile monitor [human] [auto | <duration>]",
                                "    pressmeter --profile eventsources"};
  for (const char* l : lines) printf("%s\n", l);
}

// Less than one whole record, including a length of 0, prints "none". Trailing bytes that do not
// fill a record are ignored.
void print_components(const uint8_t* data, size_t len) {
  if (len < sizeof(ProfilerComponent)) {
    printf("    none\n");
    return;
  }
  for (size_t off = 0; off + sizeof(ProfilerComponent) <= len; off += sizeof(ProfilerComponent)) {
    ProfilerComponent r;
    // Copied out because the reply is a plain byte buffer with no promise of alignment for the
    // record type.
    memcpy(&r, data + off, sizeof r);
    print_profiler_component(r);
  }
}

// Consumes every remaining argument. On a bad one the index stays on it, and records from the
// arguments before it remain in the vector, so callers must drop the vector on failure.
bool parse_configs(int argc, char** argv, int* index, std::vector<ProfilerComponent>* records) {
  for (; *index < argc; ++*index)
    if (!parse_profiler_config(argv[*index], records)) {
      ZELO_CHECK_FAIL("result", 0);
      return false;
    }
  return true;
}

// Both connections and all three state values must succeed before anything is printed. After that,
// a failed component list only shows as "none" and the other list is still tried.
void get_config() {
  profiler_conn conn("IMBRA_profile");
  if (!conn.open(false)) {
    ZELO_CHECK_FAIL("success", 0);
    return;
  }
  profiler_conn state_conn("IMBRA_profile");
  if (!state_conn.open(false)) {
    ZELO_CHECK_FAIL("success", 0);
    return;
  }
  // Scalar method 1: the on/off state, one output scalar in the reply structure.
  uint64_t on = 0;
  size_t on_size = sizeof on;
  int rc = uc_call(state_conn.connection(), 1, nullptr, 0, nullptr, 0, &on, &on_size);
  if (rc != 0) {
    ZELO_CHECK_FAIL_TEXT("kr == 0 ", rc);
    ZELO_CHECK_FAIL("success", 0);
    return;
  }
  uint32_t duration = 0, flag = 0;
  size_t len = 4;
  if ((rc = zelo_get("profile", 0xD2, reinterpret_cast<uint8_t*>(&duration), &len)) != 0) {
    ZELO_CHECK_FAIL_TEXT("kr == 0 ", rc);
    return;
  }
  // The first call may have changed the length, so it is set back to the size of the flag.
  len = 4;
  if ((rc = zelo_get("profile", 0xD4, reinterpret_cast<uint8_t*>(&flag), &len)) != 0) {
    ZELO_CHECK_FAIL_TEXT("kr == 0 ", rc);
    return;
  }
  printf("Profiler is %s, connection=%s duration=%d\n", on ? "enabled" : "disabled",
         flag ? "on" : "off", static_cast<int>(duration));
  printf("\nActive components in kext:\n");
  std::vector<uint8_t> buf(kComponentsCapacity);
  size_t got = buf.size();
  rc = uc_call(conn.connection(), 3, nullptr, 0, nullptr, 0, buf.data(), &got);
  // A failed call passes length 0, so whatever the buffer holds is not decoded.
  print_components(buf.data(), rc == 0 ? got : 0);
  printf("\nActive components in fw:\n");
  // Restores the full capacity, since the kext call left its own reply size here.
  got = buf.size();
  rc = zelo_get("profile", 0xD0, buf.data(), &got);
  print_components(buf.data(), rc == 0 ? got : 0);
  fflush(stdout);
}

// With no dump named, the default dump runs; "human" only changes the format and leaves that
// default in force. Naming both "fwdump" and "errdump" prints both, in that order. An unknown word
// returns 1 before anything is dumped.
int get_logs(int argc, char** argv, int* index) {
  bool def = true, fw = false, err = false, human = false;
  for (; *index < argc; ++*index) {
    const std::string a = argv[*index];
    if (a == "errdump") {
      err = true;
      def = false;
    } else if (a == "fwdump") {
      fw = true;
      def = false;
    } else if (a == "human") {
      human = true;
    } else {
      printf("Invalid parameter\n");
      fflush(stdout);
      ZELO_CHECK_FAIL("false", 0);
      return 1;
    }
  }
  if (def || fw) {
    dump_profile_service_records(human);
    drain_profiler_records(human, 9);
    printf("\n\n");
  }
  if (err) {
    printf("errdump\n");
    drain_profiler_records(human, 8);
    printf("\n\n");
  }
  fflush(stdout);
  return 0;
}

void event_sources() {
  const uint32_t in[2] = {0, 1};
  std::vector<uint8_t> reply(kEventSourceCapacity);
  size_t len = reply.size();
  int rc = zelo_command("profile", 0x20, reinterpret_cast<const uint8_t*>(in), sizeof in,
                        reply.data(), &len, false);
  if (rc != 0) {
    ZELO_CHECK_FAIL_TEXT("kr == 0 ", rc);
    return;
  }
  printf("%-16s %-10s %-10s %-10s %-10s %-10s %-10s %-10s\n", "thread", "eventsource", "function",
         "context", "count", "total_time", "max_time", "max_latency");
  // The buffer is the upper limit even if the service reports a longer reply.
  if (len > reply.size()) len = reply.size();
  // Records are 64 bytes: a name at the start and seven 32-bit words from offset 36, which end
  // exactly at 64.
  for (size_t off = 0; off + 64 <= len; off += 64) {
    const uint8_t* r = reply.data() + off;
    // Room for 16 characters and a terminator, so a name that fills its field without a zero byte
    // still ends properly.
    char name[17];
    size_t n = 0;
    while (n < 16 && n < 36 && r[n]) ++n;
    memcpy(name, r, n);
    name[n] = 0;
    uint32_t w[7];
    memcpy(w, r + 36, sizeof w);
    printf("%-16s %10x %10x %10x %10u %10u %10u %10u\n", name, w[0], w[1], w[2], w[3], w[4], w[5],
           w[6]);
  }
  fflush(stdout);
}

}  // namespace

// Switching off first sends command 0x21 to the firmware and ignores its result, then clears the
// state through scalar method 0. Switching on uses the scalar method alone.
bool profiler_enable(bool on) {
  profiler_conn conn("IMBRA_profile");
  if (!conn.open(false)) {
    ZELO_CHECK_FAIL("success", 0);
    return false;
  }
  if (!on) zelo_command("profile", 0x21, nullptr, 0, nullptr, nullptr, false);
  const uint64_t in = on ? 1 : 0;
  int rc = uc_call(conn.connection(), 0, &in, 1, nullptr, 0, nullptr, nullptr);
  if (rc != 0) {
    ZELO_CHECK_FAIL_TEXT("kr == 0 ", rc);
    return false;
  }
  return true;
}

// The firmware gets the records first, then the kext gets the same bytes. An "unsupported" result
// from either means some configs were refused; it is printed and counts as success. When it comes
// from the firmware, the function returns there and the kext step does not run.
bool apply_profiler_configs(const std::vector<ProfilerComponent>& records) {
  const uint8_t* data = reinterpret_cast<const uint8_t*>(records.data());
  const size_t size = records.size() * sizeof(ProfilerComponent);
  int rc = zelo_command("profile", 0x24, data, size, nullptr, nullptr, true);
  if (rc == kRgReturnUnsupported) {
    printf("fw config: At least one config failed\n");
    fflush(stdout);
    return true;
  }
  if (rc != 0) {
    ZELO_CHECK_FAIL_TEXT("kr == 0 ", rc);
    return false;
  }
  profiler_conn conn("IMBRA_profile");
  if (!conn.open(false)) {
    ZELO_CHECK_FAIL("success", 0);
    return false;
  }
  rc = uc_call(conn.connection(), 2, nullptr, 0, data, size, nullptr, nullptr);
  if (rc == kRgReturnUnsupported) {
    printf("kext config: At least one config failed\n");
    fflush(stdout);
    return true;
  }
  if (rc != 0) {
    ZELO_CHECK_FAIL_TEXT("kr == 0 ", rc);
    return false;
  }
  return true;
}

// Takes at most two arguments and moves the index past them: an optional "human", then "auto" or a
// duration. The duration is given in milliseconds, so "human 500" yields 500000 us. "auto", or
// nothing after "human", leaves 0, which means no time limit.
void parse_monitor_options(int argc, char** argv, int* index, uint32_t* duration_us, bool* human) {
  *duration_us = 0;
  *human = false;
  if (*index < argc) {
    const char* taken = argv[(*index)++];
    bool have = true;
    if (strcmp(taken, "human") == 0) {
      *human = true;
      if (*index < argc)
        taken = argv[(*index)++];
      else
        have = false;
    }
    if (have && strcmp(taken, "auto") != 0)
      *duration_us = parse_number32(taken, "duration parameter is invalid") * 1000u;
  }
  printf("duration=%d us mode=%s (humanReadable=%s)\n", static_cast<int>(*duration_us),
         *duration_us ? "enable" : "auto", *human ? "enabled" : "disabled");
  fflush(stdout);
}

// Each pass drains the queue, checks the time limit, forwards an interrupt and then waits briefly.
// With a duration of 0, only the queue drain can set finished and end the loop normally.
bool profiler_monitor(bool human, uint32_t duration_us) {
  // Taken before the queue is mapped, so the time spent on setup counts toward the duration.
  const int64_t start = orv_monotonic_ns();
  profiler_conn conn("IMBRA_profile");
  if (!conn.map(false)) {
    ZELO_CHECK_FAIL("success", 0);
    return false;
  }
  // The duration is passed to the service as well; the loop still applies its own limit, so it
  // ends on time either way.
  int rc = zelo_set("profile", 0xD2, reinterpret_cast<const uint8_t*>(&duration_us), 4);
  if (rc != 0) {
    ZELO_CHECK_FAIL_TEXT("kr == 0 ", rc);
    return false;
  }
  bool finished = false, stop_sent = false;
  while (true) {
    rc = drain_data_queue(conn.queue(), &finished, human);
    if (rc != 0) {
      ZELO_CHECK_FAIL_TEXT("kr == 0 ", rc);
      return false;
    }
    const double elapsed = static_cast<double>(orv_monotonic_ns() - start) / 1e9;
    if (duration_us != 0 && elapsed > duration_us / 1000000.0) finished = true;
    if (finished) {
      // Gives records still on their way a moment to arrive, and the last drain then prints them.
      // Its result is ignored because the run is over.
      orv_sleep_ms(100);
      drain_data_queue(conn.queue(), &finished, human);
      printf("done\n");
      fflush(stdout);
      return true;
    }
    // Sends the stop request once and keeps looping, so records that arrive before the drain
    // reports the end are still printed.
    if (g_interrupted && !stop_sent) {
      // The signal only set the flag; the stop request goes from here.
      stop_sent = true;
      zelo_command("profile", 0x22, nullptr, 0, nullptr, nullptr, false);
    }
    // The timeout bounds how late an interrupt or an expired duration is noticed: about 0.05 s
    // when the queue is quiet.
    uc_notification_port_wait(conn.port(), kQueueWaitSeconds);
  }
}

// The index points at the first argument after the sub-command and is advanced past those used. A
// null name is treated as an empty one and so reaches the one-shot run.
int profile_command(const char* subcommand, int argc, char** argv, int* index) {
  // Covers every sub-command, but only the monitor loop reads the flag. During the others an
  // interrupt is just recorded and does not end the process.
  InterruptScope scope;
  const std::string sub = subcommand ? subcommand : "";
  if (sub == "help") {
    usage();
    return 0;
  }
  if (sub == "enable") return profiler_enable(true) ? 0 : 1;
  if (sub == "disable") return profiler_enable(false) ? 0 : 1;
  if (sub == "flush")
    return zelo_command("profile", 0x23, nullptr, 0, nullptr, nullptr, false) ? 1 : 0;
  if (sub == "config" || sub == "set-config") {
    std::vector<ProfilerComponent> records;
    if (!parse_configs(argc, argv, index, &records)) return 1;
    return apply_profiler_configs(records) ? 0 : 1;
  }
  if (sub == "get-config") {
    get_config();
    return 0;
  }
  if (sub == "monitor") {
    uint32_t duration;
    bool human;
    parse_monitor_options(argc, argv, index, &duration, &human);
    return profiler_monitor(human, duration) ? 0 : 1;
  }
  if (sub == "get-logs") return get_logs(argc, argv, index);
  if (sub == "eventsources" || sub == "get-eventsources") {
    event_sources();
    return 0;
  }
  if (sub == "clear-eventsources") {
    // The same command as the listing, with 0 in place of 1 in the second word and no reply
    // buffer.
    const uint32_t in[2] = {0, 0};
    return zelo_command("profile", 0x20, reinterpret_cast<const uint8_t*>(in), sizeof in, nullptr,
                        nullptr, false)
               ? 1
               : 0;
  }
  // One-shot run: the sub-command is the first of its own arguments.
  --*index;
  uint32_t duration;
  bool human;
  // Uses up the leading words, so "human 500" followed by configs leaves the index on the first
  // config. The first word must therefore be "human", "auto" or a duration.
  parse_monitor_options(argc, argv, index, &duration, &human);
  std::vector<ProfilerComponent> records;
  // The chain stops at the first failure. All configs are parsed before any is sent, so a mistyped
  // one changes nothing on the device; a later failure returns without the closing steps below.
  if (!parse_configs(argc, argv, index, &records) || !apply_profiler_configs(records) ||
      !profiler_enable(true) || !profiler_monitor(human, duration)) {
    ZELO_CHECK_FAIL("success", 0);
    return 1;
  }
  // Sends the same records again with their action changed to 1, then disables the profiler.
  // Neither result affects the return value, since the monitoring itself has succeeded.
  for (auto& r : records) r.action = 1;
  apply_profiler_configs(records);
  profiler_enable(false);
  return 0;
}
