// The crash report: one process at one moment (a crash held by the exception supervisor, a
// corpse, or a simulated crash of a running process).
//
// The task stand-in (`CrashTask`) is the process id and, for a crash, the registers of
// every thread as the supervisor read them while it holds the process; for a simulated
// crash the report stops the threads itself for a moment (platform/exception sample_live).
// Capture reads /proc (parent, start time, path, name), the images from the process's
// mappings and stacks by frame pointers (platform/exception/task.h). Text follows the
// device's crash report layout (section by section, streamContentAtLevel).
#pragma once

#include <stdint.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "platform/exception/task.h"
#include "platform/report/report.h"

namespace orv::crash {

struct CrashTask {
  pid_t pid = 0;
  // Registers by thread id, as held by the supervisor; empty for a live process.
  std::map<pid_t, orv::task::Regs> held;
  bool valid() const { return pid > 0; }
};

struct Frame {
  uint64_t address = 0;
  std::string symbol;  // empty: none
  uint64_t symbol_start = 0;
};

struct ImageInfo {
  std::string identifier, path, arch;
  uint8_t uuid[16] = {};
  bool has_uuid = false;
  bool has_range = false;
  uint64_t start = 0, size = 0;
};

// Settings read once per process.
struct CrashSettings {
  bool symbolicate_requested = false;
  int diag_tool_timeout = 160;
  bool extra_info_enabled = false;
  bool diag_info_disabled = false;
  bool memory_graph_enabled = false;
  bool save_ext_hang_logs = false;
  bool log_query_disabled = false;
};
const CrashSettings& crash_settings();

// Runs a diagnostic tool: started directly (no shell; each argument one word), standard input
// from /dev/null, standard output through a pipe, no other descriptor inherited; killed
// (SIGKILL) when the limit (device seconds) passes first: the answer is then
// "Timeout executing '<path>'". Output is bounded by kMaxToolOutput bytes.
constexpr size_t kMaxToolOutput = 1u << 20;
std::string run_diagnostic_tool(const char* path, const std::vector<std::string>& args,
                                int limit_seconds);

// The call tree of sampled stacks (microstackshots). Nodes are allocated one by one and freed
// with free_stack_tree(); the root lives with the caller and only its count and children
// are used.
struct StackTreeNode {
  StackTreeNode* next;   // next sibling
  StackTreeNode* child;  // first child
  uint64_t address;
  uint32_t count;  // low 31 bits: samples; bit 31: a kernel frame
  uint32_t spare;
};
constexpr uint32_t kStackTreeKernel = 0x80000000u;
// The child of node with this address and mark gains one; otherwise a new child with count 1
// is appended at the end of the list. Answers the child (nullptr when out of memory).
StackTreeNode* add_frame_to_stack_tree(StackTreeNode* node, uint64_t address, bool kernel);
// Frees the children of root (not root itself).
void free_stack_tree(StackTreeNode* root);

// The last exception backtrace as the report prints it, from the text the runtime left in the
// process: "(" then each "0x" number less 4 with bit 0 cleared, spaces kept, everything else
// dropped, up to and with ")". Empty unless the text starts with "(" and ends with ")".
std::string decode_last_exception_backtrace(const std::string& text);

class CrashReport : public report::TavixErrorReport {
 public:
  CrashReport(const CrashTask& task, int exception_type, pid_t thread, int flavor,
              const uint32_t* state, uint32_t state_count);
  // A simulated crash (type 32, flavor 5, no state).
  static CrashReport* simulated(const CrashTask& task, const char* reason);

  void inspectLivePid(pid_t pid, const int64_t* codes, uint32_t count);
  // The corpse data (kcdata crash information) of the task.
  void autopsyCorpse(const uint8_t* data, size_t size);
  void finishExtractionUsingCorpse(bool corpse);
  void noteCaller(const char* caller, uint64_t thread_id);
  void unpackExceptionCodes();
  // The bundle around the executable (a directory named with an extension, holding the
  // Info.plist: identifier, "YkBundleVersion", "YkBundleShortVersionString") and the
  // application registry's record of its identifier (app_registry.h).
  void loadBundleInfo();
  void setApplicationSpecificInformation(const char* text);
  // The signal the host process dies by (the supervisor's stand-in of the process record).
  void setSignal(int sig) { signal_ = sig; }

  std::string problemType() const override;
  std::string reportNamePrefix() const override;
  report::Value tavixCareDetails() const override;
  std::string overrideFileExtension() const override { return is_beta_ ? "ips.beta" : ""; }
  bool isActionable() const override;
  report::Dict additionalIPSMetadata() const override;
  bool hasTextBody() const override { return true; }
  int streamContentAtLevel(unsigned level, const report::BytesBlock& block) override;

  // Sections (title, lines), in order.
  void generateCustomLogAtLevel(
      unsigned level,
      const std::function<void(const std::string*, const std::vector<std::string>*)>& block);
  std::string exceptionTypeDescription() const;
  std::string signalName() const;
  std::string exceptionCodesDescriptionWithPrefix(bool prefix) const;
  std::string threadStateDescription() const;
  // The microstackshot section from a buffer as the kernel answers it: false when there is
  // no section (no sample of the process, or a damaged buffer, which adds its note).
  bool microstackshotSection(const uint8_t* data, size_t size, std::string* title,
                             std::vector<std::string>* lines);

  pid_t proc_id() const { return proc_id_; }
  const std::string& procName() const { return proc_name_; }
  bool is_beta() const { return is_beta_; }
  int crashedThreadNumber() const { return crashed_; }
  void setExceptionCodes(const std::vector<int64_t>& c) { codes_ = c; }
  void setProcName(const std::string& n) { proc_name_ = n; }
  void setProcId(pid_t p) { proc_id_ = p; }
  void setProcDirtyFlags(uint32_t f) { dirty_flags_ = f; }
  int exceptionType() const { return exc_type_; }

 private:
  void captureDiagInfo(const std::vector<std::string>& tools);
  void extractLastExceptionBacktrace();
  void extractImages();
  void extractAnnotations(const orv::task::Image& image,
                          const std::vector<orv::task::Mapping>& maps);
  // A string from the task (at most two pages, within its mapping); false when unreadable.
  bool readStringAtTaskAddress(uint64_t addr, bool immutable_only,
                               const std::vector<orv::task::Mapping>& maps, std::string* out);
  void extractBacktraces(bool corpse);
  const ImageInfo* imageForAddress(uint64_t a) const;
  std::string cpuTypeDescription() const;
  void appendStack(const StackTreeNode* first, std::vector<std::string>* lines, int indent,
                   int width) const;
  void decodeBacktraces(
      const std::function<void(const std::string*, const std::vector<std::string>*)>& block) const;

  CrashTask task_;
  int exc_type_;
  pid_t thread_port_;
  int flavor_;
  std::vector<uint32_t> state_;
  std::vector<int64_t> codes_;
  int signal_ = 0;
  int crashed_ = -1;
  int highlighted_ = -1;
  uint64_t thread_id_ = 0;
  pid_t proc_id_ = 0, ppid_ = 0, responsible_pid_ = 0;
  std::string proc_name_, proc_path_, parent_name_, caller_name_;
  std::string bundle_id_, bundle_vers_, short_vers_;
  // From the application registry.
  std::string vendor_id_, cohort_id_;
  bool has_adam_id_ = false;
  int64_t adam_id_ = 0;
  char slice_uuid_[37] = {};
  int32_t cpu_type_ = 0;
  bool is64_ = true, is_simulated_ = false, is_beta_ = false, is_first_party_ = true;
  bool exec_failure_ = false;
  uint32_t cs_status_ = 0, dirty_flags_ = 0;
  int task_role_ = 0;
  double start_time_ = 0;  // absolute time of the process start
  std::vector<std::string> app_info_;
  std::string last_exception_backtrace_;
  std::vector<ImageInfo> images_;
  std::vector<std::vector<Frame>> backtraces_;
  std::vector<std::string> thread_names_;
  report::Dict extra_info_;
  bool has_extra_info_ = false;
  std::vector<std::pair<std::string, std::string>> spewage_diag_;
  std::string memgraph_filename_;
  uint64_t abort_cause_ = 0;
  std::vector<uint8_t> exit_snapshot_, exit_payload_;
  std::string terminator_reason_, terminator_proc_;
  int terminator_pid_ = 0;
};

}  // namespace orv::crash
