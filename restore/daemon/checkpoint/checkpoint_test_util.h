// Test support for the checkpoint engine: a simulated device directory with the device's
// nvram program (behind a wrapper that logs each run), NVRAM, the registry's options entry,
// a boot time and capability answers; a fresh chassis for each test; helpers that read
// NVRAM, the restore log ring and history files back.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/plist/yk_ref.h"
#include "restore/daemon/base/log.h"
#include "restore/daemon/checkpoint/checkpoint.h"
#include "restore/daemon/checkpoint/checkpoint_chassis.h"
#include "restore/daemon/storage/nvram.h"

namespace ckpt_test {

namespace fs = std::filesystem;

class CheckpointTest : public ::testing::Test {
 public:
  void SetUp() override {
    tolvar_set_syslog_flush_msgs(false);
    char tmpl[] = "/tmp/tolvar-ckpt-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "usr/sbin");
    fs::create_directories(root_ / "mnt5");
    Write("usr/sbin/nvram",
          std::string("#!/bin/sh\necho \"$*\" >> \"$ORVANE_ROOT/nvram-calls.log\"\nexec ") +
              TOLVAR_TEST_NVRAM_TOOL + " \"$@\"\n");
    fs::permissions(root_ / "usr/sbin/nvram", fs::perms::owner_all);
    Write("registry.plist",
          "<plist version=\"1.0\"><dict><key>resources</key><array><string>RgNVRAM</string>"
          "</array><key>entries</key><array><dict><key>class</key>"
          "<string>RgPlatformExpertDevice</string><key>name</key><string>device-tree</string>"
          "<key>children</key><array><dict><key>class</key><string>RgDTNVRAM</string>"
          "<key>name</key><string>options</string></dict></array></dict></array></dict>"
          "</plist>");
    Write("sysctl.plist",
          "<plist version=\"1.0\"><dict><key>kern.boottime</key><integer>1700000000</integer>"
          "</dict></plist>");
    Write("capabilities.plist",
          "<plist version=\"1.0\"><dict><key>VessaSupported</key><false/></dict></plist>");
    SetNvram({});
    setenv("ORVANE_ROOT", root_.c_str(), 1);
    setenv("ORVANE_TIME_SCALE", "20", 0);  // the monitor's 1 s pauses take 50 ms
    tolvar::ResetCheckpointForTest();
    tolvar::ResetLogRingForTest();
  }
  void TearDown() override {
    tolvar::ResetCheckpointForTest();
    unsetenv("ORVANE_ROOT");
    fs::remove_all(root_);
  }

  void Write(const std::string& rel, const std::string& text) {
    fs::create_directories((root_ / rel).parent_path());
    std::ofstream(root_ / rel) << text;
  }
  std::string Read(const std::string& rel) {
    std::ifstream f(root_ / rel);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
  void SetNvram(const std::map<std::string, std::string>& vars) {
    std::string s = "<plist version=\"1.0\"><dict>";
    for (auto& [k, v] : vars) s += "<key>" + k + "</key><string>" + v + "</string>";
    s += "</dict></plist>";
    Write("nvram.plist", s);
  }
  // A variable's value in NVRAM ("<none>" when absent).
  static std::string Var(const std::string& name) {
    auto v = orv::yk::adopt(tolvar_copy_NVRAM_variable(orv::yk::str(name).get(), nullptr));
    return orv::yk::as_string(v.get()) != nullptr ? orv::yk::utf8(v.get()) : "<none>";
  }
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    std::ifstream f(root_ / "nvram-calls.log");
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
  }
  void ClearCalls() { fs::remove(root_ / "nvram-calls.log"); }
  static std::string Ring() {
    char* p = tolvar_copy_log_buffer();
    std::string s = p != nullptr ? p : "";
    free(p);
    return s;
  }
  static bool Logged(const std::string& text) { return Ring().find(text) != std::string::npos; }
  // The event words of the history lines logged since the last reset, in order.
  static std::vector<std::string> Events() {
    std::vector<std::string> out;
    std::string r = Ring();
    size_t pos = 0;
    while ((pos = r.find(" CHECKPOINT ", pos)) != std::string::npos) {
      pos += 12;
      size_t end = r.find(':', pos);
      out.push_back(r.substr(pos, end - pos));
    }
    return out;
  }
  // Events of step records only (BEGIN .. SHUTDOWN, INFO), without notices and progress.
  static std::vector<std::string> StepEvents() {
    std::vector<std::string> out;
    for (auto& e : Events()) {
      if (e != "NOTICE" && e != "PROGRESS" && e != "ANOMALY") out.push_back(e);
    }
    return out;
  }
  static checkpoint_chassis_t* Chassis() { return checkpoint_engine_chassis_get(); }
  // The text form of a variable in the engine's store.
  static std::string Stored(uint32_t id) {
    checkpoint_chassis_t* c = Chassis();
    if (c == nullptr) return "<no chassis>";
    std::lock_guard<std::mutex> g(c->lock);
    auto t = checkpoint_nvram_format(c, id);
    return t ? *t : "<none>";
  }

  fs::path root_;
};

// A row-building helper: a table of steps made of callables.
struct TableBlock : checkpoint_block_s {
  std::function<void()>* fn = nullptr;
};

struct Table {
  std::vector<std::function<void()>> fns;
  std::vector<std::unique_ptr<TableBlock>> blocks;
  std::vector<checkpoint_step_t> rows;
  std::vector<std::string> names;
  void Add(uint32_t id, const std::string& name, std::function<void()> fn, int retries = 0) {
    names.push_back(name);
    fns.push_back(std::move(fn));
    rows.push_back({id, nullptr, nullptr, 1, retries, {0, 0}});
  }
  const checkpoint_step_t* Build() {
    blocks.clear();
    for (size_t i = 0; i < rows.size(); i++) {
      auto b = std::make_unique<TableBlock>();
      b->invoke = [](const checkpoint_block_s* self) {
        (*static_cast<const TableBlock*>(self)->fn)();
      };
      b->fn = &fns[i];
      rows[i].block = b.get();
      rows[i].name = names[i].c_str();
      blocks.push_back(std::move(b));
    }
    rows.push_back({0, nullptr, nullptr, 0, 0, {0, 0}});
    return rows.data();
  }
};

}  // namespace ckpt_test
