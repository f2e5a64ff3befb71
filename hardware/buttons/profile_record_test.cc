#include "hardware/buttons/profile_record.h"

#include <gtest/gtest.h>
#include <string.h>
#include <time.h>

#include "platform/base/testing/in_child.h"
#include "platform/base/testing/temp_root.h"

namespace {

ProfileRecord rec(uint32_t header, uint32_t seq = 1, uint64_t ts = 5) {
  ProfileRecord r;
  memset(r.bytes, 0, sizeof r.bytes);
  memcpy(r.bytes, &header, 4);
  memcpy(r.bytes + 4, &seq, 4);
  memcpy(r.bytes + 8, &ts, 8);
  return r;
}

void put32(ProfileRecord& r, size_t off, uint32_t v) { memcpy(r.bytes + off, &v, 4); }

TEST(ProfileNames, Tables) {
  EXPECT_EQ(profile_component_name(7, 3), "3");
  EXPECT_EQ(profile_component_name(2, 4), "tamber");
  EXPECT_EQ(profile_category_name(8), "control");
  EXPECT_EQ(profile_category_name(200), "200");
  const name_row rows[] = {{1, "a"}, {2, "b"}};
  EXPECT_EQ(name_for_value(rows, 2, 2), "b");
  EXPECT_EQ(name_for_value(rows, 2, 7), "7");
  const uint8_t b[] = {1, 255};
  EXPECT_EQ(bytes_to_list_text(b, 2), "[1,255]");
  EXPECT_EQ(bytes_to_list_text(b, 0), "[]");
}

TEST(ProfileText, EventsAndFallback) {
  EXPECT_NE(profile_record_text(rec(0x00020106)).find("'event':    'signal',"), std::string::npos);
  EXPECT_NE(profile_record_text(rec(0x00010106)).find("'event':         '1',"), std::string::npos);
  EXPECT_NE(profile_record_text(rec(0x02000c06)).find("'event':        '12',"), std::string::npos);
  EXPECT_NE(profile_record_text(rec(0x02001006)).find("'trigger-magnitude',"), std::string::npos);
  const std::string fb = profile_record_text(rec(0xC8030206));
  EXPECT_EQ(fb.find("{  'category':   '200', 'component':     '3', 'event':         '2',"), 0u)
      << fb;
  // Type 6: no payload fields; no time-sync service: no calendar time.
  const std::string t6 = profile_record_text(rec(0x01000006, 3));
  EXPECT_NE(t6.find("'sequence_num':         3, 'type-id':16777222,"), std::string::npos);
  EXPECT_EQ(t6.substr(t6.size() - 3), "0]}");
}

TEST(ProfileText, PayloadKinds) {
  ProfileRecord r1 = rec(0x00000001);
  put32(r1, 20, 40);  // data-length 40: only 24 raw bytes
  std::string t = profile_record_text(r1);
  EXPECT_NE(t.find("'raw-data':[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"),
            std::string::npos);
  ProfileRecord r3 = rec(0x00000003);
  put32(r3, 16, 255);
  t = profile_record_text(r3);
  EXPECT_NE(t.find(" 'xarg1':         'ff',"), std::string::npos);
  ProfileRecord r8 = rec(0x00000008);
  memcpy(r8.bytes + 36, "ABCDEFGHIJKL", 12);
  t = profile_record_text(r8);
  EXPECT_NE(t.find(" 'name':  'ABCDEFGHIJKL',"), std::string::npos);
  ProfileRecord out = rec(0x04000103);
  put32(out, 16, 4096);
  EXPECT_NE(profile_record_text(out).find(" 'x':         1,"), std::string::npos);
  ProfileRecord in = rec(0x04000003);
  put32(in, 16, 65536);
  t = profile_record_text(in);
  EXPECT_NE(t.find(" 'x':         1,"), std::string::npos);
  EXPECT_EQ(t.find("xarg"), std::string::npos);
}

class ProfileTimesync : public orv::testing::TempRootTest {};

TEST_F(ProfileTimesync, CalendarTime) {
  write("/registry.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>entries</key><array><dict><key>class</key><string>TavixZeloTimesync</string>"
        "<key>properties</key><dict><key>timesync</key><dict><key>zelo</key>"
        "<integer>0</integer><key>calendar</key><integer>86400000000000</integer>"
        "</dict></dict></dict></array></dict></plist>\n");
  EXPECT_TRUE(orv::testing::finishes_in_child(
      [] {
        setenv("TZ", "UTC", 1);
        tzset();
        const std::string t = profile_record_text(rec(0x01000006, 1, 1500000));
        if (t.find(", 'calendar-time':'Jan 02 00:00:01.500000'}") != std::string::npos) return 0;
        fprintf(stderr, "%s\n", t.c_str());
        return 1;
      },
      std::chrono::seconds(30)));
}

}  // namespace
