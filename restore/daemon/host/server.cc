/*
 * Brings the restore daemon up and then serves host connections until a status byte or an error
 * ends the run. RunServer hands a table of startup steps to the checkpoint engine, and only if
 * they leave the status at zero does it enter EventLoop. That loop runs on the calling thread and
 * watches the listening socket, the result pipe and a wake descriptor, while connections and
 * autonomous handlers run on the global queue. They report back through the pipe, and a connection
 * that ends returns its slot and wakes the loop.
 */
#include "restore/daemon/host/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/errors.h"
#include "platform/base/sysroot.h"
#include "platform/clock/clock.h"
#include "platform/dispatch/dispatch.h"
#include "platform/dispatch/event_loop.h"
#include "platform/usbdevice/usbdevice.h"
#include "restore/daemon/base/daemon_time.h"
#include "restore/daemon/base/device_info.h"
#include "restore/daemon/base/device_store.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/base/progress_display.h"
#include "restore/daemon/base/registry_util.h"
#include "restore/daemon/boot/ossel_load.h"
#include "restore/daemon/host/plugin_host.h"
#include "restore/daemon/host/protocol.h"

namespace tolvar {
namespace {

// Has to be called right after the failing call, before anything else can change the last error.
void PrintSystemError(const char* prefix) {
  fprintf(stderr, "%s: %s\n", prefix, orv_strerror(orv_errno()));
}

// The kernel-log reader thread.
void KernelLogger() {
  int fd = orv_open("/dev/klog", O_RDONLY);
  if (fd < 0) {
    tolvar_log_msg("unable to open /dev/klog: %s\n", orv_strerror(orv_errno()));
    return;
  }
  char buf[4096];
  for (;;) {
    // One byte of the buffer is kept free for the terminating zero that the "%s" below needs.
    ssize_t r = read(fd, buf, sizeof(buf) - 1);
    // An interrupted read is repeated. End of file or another error ends the thread, and nothing
    // starts it again.
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      tolvar_log_msg("error reading from /dev/klog: %s\n",
                     r == 0 ? "end of file" : orv_strerror(orv_errno()));
      close(fd);
      return;
    }
    buf[r] = '\0';
    tolvar_log_msg_noecho("%s", buf);
  }
}

// The fstab entry of "/" in the device's /etc/fstab: its device, or "" when there is none.
std::string RootFstabDevice() {
  FILE* f = orv_fopen("/etc/fstab", "r");
  if (f == nullptr) return "";
  char line[1024];
  std::string dev;
  while (fgets(line, sizeof(line), f) != nullptr) {
    char spec[512], file[512];
    if (line[0] == '#') continue;
    // The widths of 511 leave room for the final zero in the 512-byte buffers. Blank lines and
    // lines with one field do not give 2 and are passed over, and the first entry for "/" wins.
    if (sscanf(line, "%511s %511s", spec, file) == 2 && strcmp(file, "/") == 0) {
      dev = spec;
      break;
    }
  }
  fclose(f);
  return dev;
}

// False when no entry for "/" is found, which makes RunServer return before it serves anyone.
bool UpdateRootMount() {
  std::string dev = RootFstabDevice();
  if (dev.empty()) {
    tolvar_log_msg("getfsfile failed\n");
    return false;
  }
  // The simulated device's root is a directory: remounting it read-only in place is the
  // platform's business, never the host's; the entry found is all this step needs.
  return true;
}

bool DisableWatchdog() {
  YkMutableDictionaryRef matching = RgServiceMatching("RgWatchDogTimer");
  if (matching == nullptr) {
    tolvar_log_msg("unable to create matching dictionary for RgWatchDogTimer\n");
    return false;
  }
  RgHolder service(RgServiceGetMatchingService(kRgMasterPortDefault, matching));
  // A device without a watchdog has nothing to turn off, so this counts as success. Only a failed
  // lookup setup or a refused property write fails the startup.
  if (!service) {
    tolvar_log_msg("No watchdog timer found\n");
    return true;
  }
  int32_t zero = 0;
  auto value = orv::yk::adopt(YkNumberCreate(kYkAllocatorDefault, kYkNumberSInt32Type, &zero));
  rg_return_t kr = RgRegistryEntrySetYkProperties(service.get(), value);
  if (kr != kRgReturnSuccess) {
    tolvar_log_msg("setting watchdog properties failed: 0x%x\n", static_cast<unsigned>(kr));
    return false;
  }
  return true;
}

// Sets the USB multiplexer's debug level; false (logged) when that cannot be done.
bool SetMuxDebugLevel() {
  int32_t level = 7;
  auto num = orv::yk::adopt(YkNumberCreate(kYkAllocatorDefault, kYkNumberSInt32Type, &level));
  if (!num) {
    tolvar_log_msg("could not create YkNumber for mux debug level\n");
    return false;
  }
  const void* keys[] = {YKSTR("DebugLevel")};
  const void* values[] = {num.get()};
  auto props = orv::yk::adopt(YkDictionaryCreate(kYkAllocatorDefault, keys, values, 1,
                                                 &kYkTypeDictionaryKeyCallBacks,
                                                 &kYkTypeDictionaryValueCallBacks));
  if (!props) {
    tolvar_log_msg("could not allocate dictionary for usbmux properties\n");
    return false;
  }
  // Waits for the service instead of looking once, since the step that calls this has only just
  // enabled USB.
  RgHolder mux(WaitForServiceByClass("TavixUSBDeviceMux", 10000));
  if (!mux) {
    tolvar_log_msg("unable to find TavixUSBDeviceMux service\n");
    return false;
  }
  rg_return_t kr = RgRegistryEntrySetYkProperties(mux.get(), props);
  if (kr != kRgReturnSuccess) {
    tolvar_log_msg("unable to set mux debug level: 0x%x\n", static_cast<unsigned>(kr));
    return false;
  }
  return true;
}

// The port the socket is really bound to, stored by create_listen_socket and logged by the listen
// step.
std::atomic<int> g_port{0};

// Runs each autonomous handler as its own task. A result of 0 writes nothing and leaves the server
// running; 1 is written as byte 0 for success, and any other result, such as 2 or -1, as byte 1.
void StartAutonomous(int pipe_wr) {
  for (tolvar_autonomous_handler_t f : AutonomousHandlers()) {
    // The handler and the descriptor are captured by value because the task can outlive this call.
    orv::dispatch::global_queue().async([f, pipe_wr] {
      int32_t r = f();
      if (r == 0) return;
      uint8_t b = r == 1 ? 0 : 1;
      if (write(pipe_wr, &b, 1) != 1) {
        tolvar_log_msg("unable to write to pipe: %s\n", orv_strerror(orv_errno()));
      }
    });
  }
}

// A counting semaphore whose units also wake the loop when given back.
class Slots {
 public:
  Slots(int n, int wake_fd) : free_(n), wake_fd_(wake_fd) {}
  // Returns at once instead of waiting for a unit, because the loop's thread must stay free to
  // watch the result pipe.
  bool TryTake() {
    std::lock_guard<std::mutex> g(mu_);
    if (free_ == 0) return false;
    free_--;
    return true;
  }
  void Give() {
    {
      std::lock_guard<std::mutex> g(mu_);
      free_++;
    }
    // The count is raised and the lock released before the wake-up, so when the loop reacts and
    // tries again, the unit is already there to take.
    uint64_t one = 1;
    if (write(wake_fd_, &one, sizeof(one)) < 0) {
      // The loop then learns of the free slot with the next event.
    }
  }

 private:
  std::mutex mu_;
  // Guarded by mu_ and never below zero, as TryTake refuses at zero. Each successful TryTake must
  // be matched by one Give.
  int free_;
  int wake_fd_;
};

int EventLoop(int listen_sock) {
  int pipefd[2];
  // Non-blocking, so that the draining read in the loop stops when the counter is empty.
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    tolvar_log_msg("failed to create connection semaphore\n");
    return 1;
  }
  // The slots and the mutex are allocated once and never deleted, because connection tasks on the
  // queue may still use them after this function has returned.
  static Slots* slots = new Slots(kMaxConnections, wake);
  static std::mutex* exit_mutex = new std::mutex();
  if (pipe2(pipefd, O_CLOEXEC) != 0) {
    tolvar_log_msg("failed to create result pipe\n");
    return 1;
  }
  int err = ORV_OK;
  std::unique_ptr<orv::dispatch::EventLoop> loop = orv::dispatch::EventLoop::create(&err);
  if (!loop) {
    tolvar_log_msg("unable to create kqueue: %s\n", orv_strerror(err));
    return 1;
  }
  if ((err = loop->add_read(listen_sock, 0)) != ORV_OK) {
    tolvar_log_msg("could not add listen sock to kqueue: %s\n", orv_strerror(err));
    return 1;
  }
  if ((err = loop->add_read(pipefd[0], 0)) != ORV_OK) {
    tolvar_log_msg("could not add result pipe to kqueue: %s\n", orv_strerror(err));
    return 1;
  }
  loop->add_read(wake, 0);

  // Started only after the pipe is being watched, so a handler that finishes at once is still
  // noticed.
  StartAutonomous(pipefd[1]);
  // With no autonomous handler, the server gives up if the host stays away. The limit of 120
  // seconds is set anew on each pass, so any event restarts it, and the first accepted connection
  // turns it off for good.
  bool timed = AutonomousHandlers().empty();
  bool accepting = true;
  int pipe_rd = pipefd[0];
  for (;;) {
    orv::dispatch::Event e;
    auto deadline =
        timed ? orv::clk::Deadline::after(std::chrono::seconds(120)) : orv::clk::Deadline::never();
    int rc = loop->wait(&e, deadline);
    if (rc == ORV_EINTR) continue;
    if (rc == ORV_ETIMEDOUT) {
      tolvar_log_msg("error waiting for events: %s\n", "timed out");
      return 1;
    }
    if (rc != ORV_OK) {
      tolvar_log_msg("error waiting for events: %s\n", orv_strerror(rc));
      return 1;
    }
    if (e.fd == wake) {
      uint64_t v;
      // One read returns the whole count and resets it to zero, however many slots were given
      // back; the next read fails and ends the loop.
      while (read(wake, &v, sizeof(v)) > 0) {
      }
      // The listening socket is put back only if it was taken out. A slot can also be returned
      // while it is still being watched.
      if (!accepting) {
        loop->add_read(listen_sock, 0);
        accepting = true;
      }
      continue;
    }
    if (e.fd == listen_sock) {
      // The slot is taken before accept, so an accepted connection is sure to have one.
      if (!slots->TryTake()) {
        // All slots taken: leave new connections in the backlog until one ends, and go on
        // watching the result pipe meanwhile.
        loop->remove(listen_sock);
        // If a slot comes back between the failed TryTake and this line, its wake-up stays pending
        // and is handled on a later pass, when accepting is already false. The socket is then
        // watched again.
        accepting = false;
        continue;
      }
      int c = accept4(listen_sock, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        slots->Give();
        // An interrupted call or a client that went away before it was accepted concerns only that
        // one attempt, so the loop goes on. Other errors end the server.
        if (errno == EINTR || errno == ECONNABORTED) continue;
        tolvar_log_msg("accept failed: %s\n", orv_strerror(orv_errno()));
        return 1;
      }
      timed = false;
      ConnectionContext ctx;
      ctx.socket = c;
      ctx.exit_mutex = exit_mutex;
      ctx.result_pipe = pipefd[1];
      // slots is a static variable, so the lambda needs no capture. ServeConnection calls this
      // once, as its last act.
      ctx.release_slot = [] { slots->Give(); };
      // ctx is copied into the task, which from here on owns the socket and closes it.
      orv::dispatch::global_queue().async([ctx] { ServeConnection(ctx); });
      continue;
    }
    if (e.fd == pipe_rd) {
      // One waiting byte ends the loop and becomes the exit status: 0 after a successful run, 1
      // after a failed one. If the read itself fails, the status is 1.
      if (e.available == 1) {
        uint8_t b = 1;
        int status;
        if (read(pipe_rd, &b, 1) != 1) {
          tolvar_log_msg("error reading exit status from connection pipe: %s\n",
                         orv_strerror(orv_errno()));
          status = 1;
        } else {
          status = b;
        }
        close(pipe_rd);
        return status;
      }
      if (e.available != 0) {
        tolvar_log_msg("unexpected available byte count %u on connection pipe\n",
                       static_cast<unsigned>(e.available));
      }
      loop->remove(pipe_rd);
      close(pipe_rd);
      pipe_rd = -1;
      continue;
    }
  }
}

}  // namespace
}  // namespace tolvar

// Seconds between attempts to get the USB device controller; it is asked for until it comes.
constexpr double kUsbControllerRetrySeconds = 3;

// Returns 0, -1 when there is no device description, or the error code from setting the
// description. The call blocks for as long as the controller cannot be had, and during startup
// that also holds back EventLoop.
extern "C" int enable_usb_connections(void) {
  UsbDeviceDescriptionRef desc = UsbDeviceDescriptionCreateWithType(YKSTR("standardMuxOnly"));
  if (desc == nullptr) {
    tolvar_log_msg("unable to find valid configuration for this device\n");
    return -1;
  }
  YkStringRef udid = tolvar_create_udid_string();
  UsbDeviceDescriptionSetSerialString(desc, udid);
  YkRelease(udid);
  UsbDeviceControllerRef ctrl = nullptr;
  for (;;) {
    rg_return_t rc = UsbDeviceControllerCreate(&ctrl);
    if (rc == kRgReturnSuccess) break;
    tolvar_log_msg("unable to get USB device controller: 0x%x\n", static_cast<unsigned>(rc));
    orv_sleep_s(kUsbControllerRetrySeconds);
  }
  int result = 0;
  // A failure here does not return at once, so the controller and the description are released on
  // both paths.
  rg_return_t rc = UsbDeviceControllerSetDescription(ctrl, desc);
  if (rc != kRgReturnSuccess) {
    tolvar_log_msg("unable to set USB description: 0x%x\n", static_cast<unsigned>(rc));
    result = rc;
  }
  UsbDeviceControllerRelease(ctrl);
  UsbDeviceDescriptionRelease(desc);
  return result;
}
// Does exactly the same as enable_usb_connections, with no extra forcing.
extern "C" int force_enable_usb_connections(void) { return enable_usb_connections(); }

namespace tolvar {

// Returns a listening descriptor that the caller owns, or -1 after printing the reason to stderr.
// The address must be a numeric IPv4 address, as host names are not resolved.
int create_listen_socket(const char* address, uint16_t port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    PrintSystemError("unable to create socket");
    return -1;
  }
  int one = 1;
  // Lets a restarted daemon bind the port again while old connections on it are still in the
  // TIME_WAIT state.
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa = {};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  if (inet_pton(AF_INET, address, &sa.sin_addr) != 1) {
    fprintf(stderr, "bind failed: invalid address %s\n", address);
    close(s);
    return -1;
  }
  if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    // Printed before close, which could overwrite the error of bind.
    PrintSystemError("bind failed");
    close(s);
    return -1;
  }
  socklen_t len = sizeof(sa);
  // With port 0 the kernel picks a free port, so the real number has to be read back from the
  // socket.
  if (getsockname(s, reinterpret_cast<sockaddr*>(&sa), &len) != 0) {
    PrintSystemError("getsockname failed");
    close(s);
    return -1;
  }
  g_port = ntohs(sa.sin_port);
  // The backlog is where new connections wait while all slots are taken.
  if (listen(s, 128) != 0) {
    PrintSystemError("listen failed");
    close(s);
    return -1;
  }
  return s;
}

// Frees the engine, so the caller must not use it afterwards. Returns the startup status if that
// is not zero, otherwise the result of EventLoop.
int RunServer(const char* progname, checkpoint_engine_t* engine) {
  int status = 0;
  const char* message = nullptr;
  int listen_sock = -1;
  YkErrorRef error = nullptr;
  // Records a failure for the code after the steps. Only the pointer is kept, so the text has to
  // be a literal or otherwise live on; a later failure replaces it.
  auto fail = [&](const char* text) {
    status = 1;
    message = text;
  };

  // The blocks are locals, and several of them refer to other locals of this function, so they
  // must stay alive until checkpoint_engine_perform has returned. A umask of 0 gives new files
  // exactly the mode they ask for.
  StepBlock s_umask([] { umask(0); });
  StepBlock s_setvbuf([] { setvbuf(stdout, nullptr, _IONBF, 0); });
  StepBlock s_klog([] { std::thread(KernelLogger).detach(); });
  StepBlock s_root([&] {
    if (!UpdateRootMount()) fail("update_root_mount failed");
  });
  StepBlock s_watchdog([&] {
    if (!DisableWatchdog()) fail("disable_watchdog failed");
  });
  StepBlock s_progress([] { tolvar_progress_set(0); });
  // Comes before the OSSEL and USB steps because both depend on it: a plug-in's options can set
  // the opt-out flag, and the registered handlers decide whether USB is needed.
  StepBlock s_plugins([&] {
    if (!LoadPlugins()) fail("unable to load plugins");
  });
  // The boot argument can only add the opt-out; it does not undo one set by a plug-in.
  StepBlock s_ossel_optout([] {
    if (should_disable_ossel_load()) {
      SetOsselLoadDisabled();
      tolvar_log_msg("boot-arg has opted out of default OSSEL loading from system partition.\n");
    }
  });
  StepBlock s_ossel([] {
    if (OsselLoadDisabled() || !tolvar_device_has_ossel()) return;
    YkErrorRef err = nullptr;
    // A failed load is only logged and does not fail the startup.
    if (!tolvar_load_ossel_os_from_system_partition(&err))
      tolvar_log_msg(
          "Unable to load OSSEL OS from system partition (expected when doing a software "
          "update)\n");
    if (err != nullptr) YkRelease(err);
  });
  StepBlock s_listen([&] {
    const char* addr = getenv("ORVANE_TOLVAR_ADDRESS");
    if (addr == nullptr || *addr == '\0') addr = "127.0.0.1";
    uint16_t port = kDefaultPort;
    if (const char* p = getenv("ORVANE_TOLVAR_PORT"); p != nullptr && *p != '\0') {
      long v = strtol(p, nullptr, 10);
      // A number outside the range is ignored: 70000 leaves the default port in place, while 0
      // asks the kernel to choose.
      if (v >= 0 && v <= 65535) port = static_cast<uint16_t>(v);
    }
    listen_sock = create_listen_socket(addr, port);
    if (listen_sock < 0) {
      fail("create_listen_socket failed");
      return;
    }
    // Logs the stored port and not the requested one, which may be 0.
    tolvar_log_msg("listening on port %u\n", static_cast<unsigned>(g_port.load()));
  });
  StepBlock s_usb([&] {
    // USB is skipped only if there are autonomous handlers and no plug-in handler that a host
    // could call.
    if (!AutonomousHandlers().empty() && !HaveMessageOrValueHandlers()) {
      tolvar_log_msg("skipping USB initialization\n");
      return;
    }
    if (enable_usb_connections() != 0) {
      fail("enable_usb_connections failed");
      return;
    }
    if (!SetMuxDebugLevel()) {
      // The debug level is a help for logging only, so its failure gives a warning and the startup
      // goes on.
      checkpoint_closure_warning(engine, "%s", "unable to enable usbmux debug logging");
    }
  });

  // Each row ties a number and a name to its block, in the order in which the steps build on each
  // other. The row of zeros marks the end and has to stay last.
  const checkpoint_step_t steps[] = {
      {0x400, "umask", &s_umask, 1, 0, {0, 0}},
      {0x402, "setvbuf", &s_setvbuf, 1, 0, {0, 0}},
      {0x403, "kernel_logger_thread", &s_klog, 1, 0, {0, 0}},
      {0x404, "update_root_mount", &s_root, 1, 0, {0, 0}},
      {0x405, "disable_watchdog", &s_watchdog, 1, 0, {0, 0}},
      {0x406, "set_progress_0", &s_progress, 1, 0, {0, 0}},
      {0x40a, "load_plugins", &s_plugins, 1, 0, {0, 0}},
      {0x40b, "should_disable_ossel_load", &s_ossel_optout, 1, 0, {0, 0}},
      {0x40c, "load_ossel_os", &s_ossel, 1, 0, {0, 0}},
      {0x40d, "create_listen_socket", &s_listen, 1, 0, {0, 0}},
      {0x40e, "enable_usb", &s_usb, 1, 0, {0, 0}},
      {0, nullptr, nullptr, 0, 0, {0, 0}},
  };
  // The engine gets the same status variable that fail writes to, so a failed block and the
  // engine's own result meet in one place.
  checkpoint_engine_perform(engine, steps, &status, &error);
  checkpoint_engine_free(engine);
  YkRelease(error);
  if (status != 0) {
    // message is still null if the status did not come from fail, and then nothing is printed.
    if (message != nullptr) fprintf(stderr, "%s: %s\n", progname, message);
    return status;
  }
  status = EventLoop(listen_sock);
  checkpoint_engine_notice(CHECKPOINT_ENGINE_MAIN, status, "handle_new_connections");
  checkpoint_engine_finished_result(status);
  return status;
}

}  // namespace tolvar
