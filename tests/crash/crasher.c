/* Crashers for the crash reporter's end-to-end tests, built with frame pointers.
 *
 *   crasher null|abort|ill|div|thread3|live|threads N|annotated
 *
 * null: writes through a null pointer; abort: calls abort(); ill: runs an undefined
 * instruction; div: divides by zero; thread3: starts four named threads and crashes in the
 * third ("worker-3"); annotated: a null write with crash annotations; live: four named threads that
 * wait until killed (prints "ready"); threads N: N waiting threads, then a null write in the main
 * thread. */
#define _GNU_SOURCE
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static volatile int g_zero = 0;

/* Crash annotations: the record the crash reporter reads from the section "__crash_info". */
struct crash_info {
  unsigned long long version;
  const char* message;
  const char* signature;
  const char* backtrace;
  const char* message2;
  unsigned long long thread, dialog_mode, abort_cause;
};
__attribute__((section("__crash_info"), used)) static struct crash_info g_crash_info = {0, 0, 0, 0,
                                                                                        0, 0, 0, 0};
static pthread_barrier_t g_ready;

__attribute__((noinline)) void crasher_write_null(void) {
  volatile int* p = (volatile int*)(long)g_zero;
  *p = 42;
}
__attribute__((noinline)) void crasher_do_abort(void) { abort(); }
__attribute__((noinline)) void crasher_illegal(void) {
#if defined(__x86_64__) || defined(__i386__)
  __asm__ volatile("ud2");
#else
  __builtin_trap();
#endif
}
__attribute__((noinline)) int crasher_divide(int a) { return a / g_zero; }

__attribute__((noinline)) void crasher_wait_forever(void) {
  for (;;) pause();
}

static void* worker(void* arg) {
  long n = (long)arg;
  char name[16];
  snprintf(name, sizeof name, "worker-%ld", n);
  pthread_setname_np(pthread_self(), name);
  pthread_barrier_wait(&g_ready);
  if (n == 3 && getenv("CRASH_IN_THREAD")) {
    usleep(100000);
    crasher_write_null();
  }
  crasher_wait_forever();
  return NULL;
}

__attribute__((noinline)) static void start_workers(int count, int crash_third) {
  pthread_barrier_init(&g_ready, NULL, (unsigned)count + 1);
  if (crash_third) setenv("CRASH_IN_THREAD", "1", 1);
  for (long i = 1; i <= count; ++i) {
    pthread_t t;
    pthread_attr_t a;
    pthread_attr_init(&a);
    pthread_attr_setstacksize(&a, 256 * 1024);
    pthread_create(&t, &a, worker, (void*)i);
  }
  pthread_barrier_wait(&g_ready);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  pthread_setname_np(pthread_self(), "crasher-main");
  const char* m = argv[1];
  if (!strcmp(m, "annotated")) {
    g_crash_info.version = 5;
    g_crash_info.message = "annotated: the reason for this crash";
    g_crash_info.message2 = (const char*)0x10; /* not mapped: ignored, noted */
    g_crash_info.abort_cause = 7;
    crasher_write_null();
  }
  if (!strcmp(m, "null"))
    crasher_write_null();
  else if (!strcmp(m, "abort"))
    crasher_do_abort();
  else if (!strcmp(m, "ill"))
    crasher_illegal();
  else if (!strcmp(m, "div"))
    return crasher_divide(7);
  else if (!strcmp(m, "thread3")) {
    start_workers(4, 1);
    crasher_wait_forever();
  } else if (!strcmp(m, "live")) {
    start_workers(3, 0);
    printf("ready %d\n", getpid());
    fflush(stdout);
    crasher_wait_forever();
  } else if (!strcmp(m, "threads") && argc > 2) {
    int n = atoi(argv[2]);
    start_workers(n, 0);
    /* With CRASH_GO_FILE the crash waits until that file exists, so that several crashers
     * can crash at the same moment. */
    const char* go = getenv("CRASH_GO_FILE");
    if (go) {
      printf("ready %d\n", getpid());
      fflush(stdout);
      while (access(go, F_OK) != 0) usleep(1000);
    }
    crasher_write_null();
  }
  return 3;
}
