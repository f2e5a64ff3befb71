// Test helpers for the storage and device services: registry entries written as XML, the
// recording stand-in linked at tool paths, and reading back what it recorded.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/base/testing/temp_root.h"
#include "restore/daemon/base/log.h"

namespace tolvar::testing {

inline std::string Esc(const std::string& s) {
  std::string o;
  for (char c : s) {
    if (c == '&')
      o += "&amp;";
    else if (c == '<')
      o += "&lt;";
    else if (c == '>')
      o += "&gt;";
    else
      o += c;
  }
  return o;
}
inline std::string Str(const std::string& k, const std::string& v) {
  return "<key>" + Esc(k) + "</key><string>" + Esc(v) + "</string>";
}
inline std::string Bool(const std::string& k, bool v) {
  return "<key>" + Esc(k) + "</key>" + (v ? "<true/>" : "<false/>");
}
// A registry entry (see platform/registry/registry.h).
inline std::string Entry(const std::string& cls, const std::string& name, const std::string& props,
                         const std::string& children = "", const std::string& superclasses = "") {
  std::string e = "<dict>" + Str("class", cls);
  if (!name.empty()) e += Str("name", name);
  if (!superclasses.empty())
    e += "<key>superclasses</key><array><string>" + superclasses + "</string></array>";
  e += "<key>properties</key><dict>" + props + "</dict>";
  if (!children.empty()) e += "<key>children</key><array>" + children + "</array>";
  return e + "</dict>";
}
inline std::string Media(const std::string& name, const std::string& bsd, bool leaf = true,
                         const std::string& hint = "", const std::string& children = "",
                         const std::string& extra = "") {
  std::string p = Str("BSD Name", bsd) + Bool("Leaf", leaf) + extra;
  if (!hint.empty()) p += Str("Content Hint", hint);
  return Entry("RgMedia", name, p, children);
}
inline std::string Scheme(const std::string& cls, const std::string& children) {
  return Entry(cls, "", "", children, "RgPartitionScheme");
}
inline std::string Disk0(const std::string& scheme) {
  return Media("disk0", "disk0", false, "", scheme, Bool("Whole", true));
}

class StorageTest : public orv::testing::TempRootTest {
 protected:
  StorageTest() : TempRootTest("tolvar-storage") {}
  void SetUp() override {
    TempRootTest::SetUp();
    tolvar_set_syslog_flush_msgs(false);
    tolvar::ResetLogRingForTest();
    for (const char* d :
         {"/dev", "/tmp", "/mnt1", "/mnt2", "/mnt5", "/sbin", "/usr/sbin", "/usr/libexec",
          "/System/Library/Filesystems/velk.fs", "/System/Library/Keelwork", "/var/run"})
      std::filesystem::create_directories(host(d));
    Registry("");
  }
  void Registry(const std::string& entries, const std::string& resources = "") {
    write("/registry.plist", "<plist version=\"1.0\"><dict><key>resources</key><array>" +
                                 resources + "</array><key>entries</key><array>" + entries +
                                 "</array></dict></plist>");
  }
  // Links the recording stand-in at a device path; its name is the path's last component.
  void Standin(const std::string& device_path) {
    std::string dst = host(device_path);
    std::filesystem::create_directories(std::filesystem::path(dst).parent_path());
    unlink(dst.c_str());
    ASSERT_EQ(symlink(TOLVAR_TEST_STANDIN, dst.c_str()), 0);
  }
  void StandinAll() {
    for (const char* p : {"/sbin/plusverify", "/sbin/plusattach", "/sbin/plusmake", "/sbin/mount",
                          "/System/Library/Filesystems/velk.fs/velkattach",
                          "/System/Library/Filesystems/velk.fs/velkmigrate",
                          "/System/Library/Filesystems/velk.fs/velkverify"})
      Standin(p);
  }
  void Answer(const std::string& tool, const std::string& json) {
    std::filesystem::create_directories(host("/standin"));
    write("/standin/" + tool + ".json", json);
  }
  // The recorded calls of a stand-in, one JSON line each.
  std::vector<std::string> Calls(const std::string& tool) const {
    std::vector<std::string> out;
    std::ifstream f(host("/standin/" + tool + ".log"));
    std::string line;
    while (std::getline(f, line)) out.push_back(line);
    return out;
  }
  static std::string Argv(const std::vector<std::string>& args) {
    std::string s = "{\"argv\": [";
    for (size_t i = 0; i < args.size(); i++) s += (i ? ", \"" : "\"") + args[i] + "\"";
    return s + "]}";
  }
  static std::string Ring() {
    char* p = tolvar_copy_log_buffer();
    std::string s = p != nullptr ? p : "";
    free(p);
    return s;
  }
  static size_t Count(const std::string& hay, const std::string& needle) {
    size_t n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) n++;
    return n;
  }
  void Run(const std::string& cmd) { ASSERT_EQ(system(cmd.c_str()), 0) << cmd; }
};

}  // namespace tolvar::testing
