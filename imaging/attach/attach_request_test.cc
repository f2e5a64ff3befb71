// imgattach's argument parsing and request dictionary.
#include "imaging/attach/attach_request.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

using orv::imgattach::AttachArgs;
using orv::imgattach::DriveKey;

TEST(AttachRequest, DriveKeyValues) {
  struct Case {
    std::string value;
    DriveKey::Kind kind;
    uint64_t number;
    bool boolean;
  } cases[] = {
      {"0x10", DriveKey::kNumber, 16, false}, {"TRUE", DriveKey::kBool, 0, true},
      {"no", DriveKey::kBool, 0, false},      {"12ab", DriveKey::kString, 0, false},
      {"010", DriveKey::kNumber, 8, false},   {"42", DriveKey::kNumber, 42, false},
  };
  for (const Case& c : cases) {
    DriveKey k = orv::imgattach::parse_drive_value("a", c.value);
    EXPECT_EQ(k.kind, c.kind) << c.value;
    if (c.kind == DriveKey::kNumber) {
      EXPECT_EQ(k.number, c.number) << c.value;
    } else if (c.kind == DriveKey::kBool) {
      EXPECT_EQ(k.boolean, c.boolean) << c.value;
    } else {
      EXPECT_EQ(k.text, c.value);
    }
  }
}

TEST(AttachRequest, UsageErrors) {
  std::string key72(72, 'a');
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{}, "no image specified"},
      {{"-nomount"}, "no image specified"},
      {{"a.img", "b.img"}, "only one image may be specified"},
      {{"-drivekey"}, "missing -drivekey parameter"},
      {{"-drivekey", "=x", "a.img"}, "unable to process -drivekey parameter \"=x\""},
      {{"-drivekey", "k=", "a.img"}, "unable to process -drivekey parameter \"k=\""},
      {{"-encryption"}, "missing <encryption-key+hmacsha1-key> parameter"},
      {{"-encryption", std::string(71, 'a'), "a.img"},
       "<encryption-key+hmacsha1-key> must be 72 ASCII chars"},
      {{"-encryption", "g" + std::string(71, 'a'), "a.img"},
       "improper encryption-key portion of string"},
      {{"-encryption", std::string(40, 'a') + "zz" + std::string(30, 'a'), "a.img"},
       "improper hmacsha1-key portion of string"},
      {{"-SHADOW", "a.img"}, "-shadow option not supported"},
      {{"-e"}, "you must specify a device to eject"},
      {{"-e", "-x"}, "you must specify a device to eject"},
      {{"-bogus"}, "unknown option \"-bogus\""},
  };
  for (const Case& c : cases) {
    AttachArgs a;
    std::string error;
    EXPECT_FALSE(orv::imgattach::parse_attach_args(c.args, &a, &error, -1));
    EXPECT_EQ(error, c.error);
  }
  AttachArgs a;
  std::string error;
  ASSERT_TRUE(orv::imgattach::parse_attach_args({"-NoMount", "-encryption", key72, "ram://8"}, &a,
                                                &error, -1));
  EXPECT_TRUE(a.nomount);
  EXPECT_TRUE(a.encrypted);
  EXPECT_EQ(a.encryption_key[0], 0xAA);
  EXPECT_EQ(a.hmac_key[19], 0xAA);
}

TEST(AttachRequest, KeysCanComeFromStandardInput) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  std::string line = std::string(32, '1') + std::string(40, 'f') + "\n";
  ASSERT_EQ(write(p[1], line.data(), line.size()), static_cast<ssize_t>(line.size()));
  close(p[1]);
  AttachArgs a;
  std::string error;
  ASSERT_TRUE(orv::imgattach::parse_attach_args({"-encryption", "-", "ram://8"}, &a, &error, p[0]));
  close(p[0]);
  EXPECT_EQ(a.encryption_key[15], 0x11);
  EXPECT_EQ(a.hmac_key[0], 0xFF);
}

TEST(AttachRequest, RamDiskRequest) {
  AttachArgs a;
  std::string error;
  ASSERT_TRUE(orv::imgattach::parse_attach_args({"-nomount", "-drivekey", "a=0x10", "ram://5120"},
                                                &a, &error, -1));
  orv::yk::Ref<YkMutableDictionaryRef> req;
  ASSERT_EQ(orv::imgattach::build_attach_request(a, "ID", &req), 0);
  YkBooleanRef mount = orv::yk::get_bool(req.get(), "autodiskmount");
  ASSERT_NE(mount, nullptr);
  EXPECT_FALSE(YkBooleanGetValue(mount));
  YkDataRef path = orv::yk::get_data(req.get(), "image-path");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(YkDataGetBytePtr(path)),
                        static_cast<size_t>(YkDataGetLength(path))),
            "ram://5120");
  EXPECT_EQ(orv::yk::get_dict(req.get(), "backingstore-id"), nullptr);
  int64_t v = 0;
  ASSERT_NE(orv::yk::get_number(req.get(), "a"), nullptr);
  YkNumberGetValue(orv::yk::get_number(req.get(), "a"), kYkNumberSInt64Type, &v);
  EXPECT_EQ(v, 16);
  EXPECT_EQ(orv::yk::utf8(orv::yk::get_string(req.get(), "imgattach-unique-identifier")), "ID");
  EXPECT_EQ(orv::imgattach::new_uuid().size(), 36u);
}

TEST(AttachRequest, FilePathGetsABackingStoreIdentifier) {
  char path[] = "/tmp/imgattach-req-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  AttachArgs a;
  a.image = path;
  orv::yk::Ref<YkMutableDictionaryRef> req;
  ASSERT_EQ(orv::imgattach::build_attach_request(a, "ID", &req), 0);
  YkDictionaryRef bs = orv::yk::get_dict(req.get(), "backingstore-id");
  ASSERT_NE(bs, nullptr);
  YkArrayRef comps = orv::yk::get_array(bs, "writeable-components");
  ASSERT_NE(comps, nullptr);
  std::string comp = orv::yk::utf8(YkArrayGetValueAtIndex(comps, 0));
  EXPECT_EQ(comp.rfind("d", 0), 0u);
  EXPECT_NE(comp.find(":i"), std::string::npos);
  unlink(path);
  a.image = std::string(path) + "-missing";
  EXPECT_EQ(orv::imgattach::build_attach_request(a, "ID", &req), 2);
}

}  // namespace
