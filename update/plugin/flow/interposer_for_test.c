/* Test-only library preloaded into tolvar: it defines names the plug-in exports and calls
   itself, and says so on standard error when one of them is reached. A plug-in whose own
   calls bind to its own definitions never reaches these. */
#include <stdio.h>
#include <unistd.h>

static void say(const char* name) {
  char line[128];
  int n = snprintf(line, sizeof line, "interposed %s reached\n", name);
  if (n > 0) (void)!write(2, line, (size_t)n);
}

void set_partition_logging_function(void* fn);
void set_partition_execution_function(void* fn);
void set_partition_execution_logging_function(void* fn);

void set_partition_logging_function(void* fn) {
  (void)fn;
  say("set_partition_logging_function");
}
void set_partition_execution_function(void* fn) {
  (void)fn;
  say("set_partition_execution_function");
}
void set_partition_execution_logging_function(void* fn) {
  (void)fn;
  say("set_partition_execution_logging_function");
}
