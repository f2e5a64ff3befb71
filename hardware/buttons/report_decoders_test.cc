/*
 * Feeds hand-built byte vectors to the decoders and printers and compares the text they print with
 * the expected lines. run captures stdout around one decoder call, and put32 fills the payload
 * words beforehand. The tests that read the lookup table or the name maps call
 * report_decoders_init first. Payload sizes are chosen around the record sizes, so that short,
 * trailing and oversized input is covered too.
 */
#include "hardware/buttons/report_decoders.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

std::string run(zelo_decoder_fn fn, const char* svc, uint32_t id, const std::vector<uint8_t>& d) {
  testing::internal::CaptureStdout();
  fn(svc, id, d.data(), d.size());
  return testing::internal::GetCapturedStdout();
}

// The word argument counts 32-bit words, not bytes: word 6 fills bytes 24 to 27, lowest byte
// first. The vector must already be long enough, because the indexing neither grows nor checks it.
void put32(std::vector<uint8_t>& d, size_t word, uint32_t v) {
  for (int i = 0; i < 4; ++i) d[4 * word + i] = static_cast<uint8_t>(v >> (8 * i));
}

TEST(DecoderTable, EntriesAndLookupDoesNotInsert) {
  report_decoders_init();
  EXPECT_EQ(report_decoder_lookup(0xD0), &decode_scan_state);
  EXPECT_EQ(report_decoder_lookup(0xE2), &decode_scan_state);
  EXPECT_EQ(report_decoder_lookup(0xE3), &decode_input_report_errors);
  EXPECT_EQ(report_decoder_lookup(0x45), &decode_transfer_errors);
  EXPECT_EQ(report_decoder_lookup(0xEE), nullptr);
  EXPECT_EQ(report_decoder_lookup(0xEE), nullptr);
  EXPECT_EQ(button_event_names().at(14), "LongPress");
}

TEST(ScanState, KelvaneAndMux) {
  std::vector<uint8_t> d(40, 0);
  // 0x18000 is 1.5 in 16.16 fixed point (98304 / 65536). The rejected count below is word 6 minus
  // word 9 in unsigned arithmetic, so 5 - 7 wraps to 4294967294.
  put32(d, 0, 0x18000);
  put32(d, 6, 5);
  put32(d, 9, 7);
  put32(d, 8, 10);
  const std::string out = run(decode_scan_state, "kelvane", 0xD0, d);
  EXPECT_NE(out.find("numLoFiScans_Rejected          : 4294967294\n"), std::string::npos);
  EXPECT_NE(out.find("nextScan in                    : 25.6 sec\n"), std::string::npos);
  EXPECT_NE(out.find("accelVarThreshold              : 1.5\n\n"), std::string::npos);
  EXPECT_EQ(run(decode_scan_state, "kelvane", 0xD0, std::vector<uint8_t>(39, 0)).substr(0, 35),
            "short reply: 39 bytes, expected 40\n");
  // 30 bytes hold two 12-byte records, with the timestamp at offset 0 and the data at offset 8.
  // The six bytes left over must print nothing.
  std::vector<uint8_t> mux(30, 0);
  mux[0] = 5;
  mux[8] = 0xa;
  mux[12] = 6;
  mux[20] = 0xbc;
  EXPECT_EQ(run(decode_scan_state, "mux", 0xD0, mux), "data: a timestamp:5\ndata:bc timestamp:6\n");
  // One byte less than a record gives empty output here, not the short-reply message.
  EXPECT_EQ(run(decode_scan_state, "mux", 0xD0, std::vector<uint8_t>(11, 1)), "");
  EXPECT_EQ(run(decode_scan_state, "qov", 0xD1, {0x41}),
            "00000000: 41                                                | A\n");
}

TEST(InputReportErrors, LayoutAndShortReply) {
  std::vector<uint8_t> d(60, 0);
  put32(d, 10, 1234);
  // All bits set must print as -1, which pins this counter as signed.
  put32(d, 12, 0xffffffff);
  const std::string out = run(decode_input_report_errors, "imbra-button", 0xE3, d);
  EXPECT_EQ(out.substr(0, out.find('\n') + 1),
            "=========== (input report) error stats for <service_id>: imbra-button===========\n");
  // The 28-character name plus 8 spaces puts the # at column 36, the same column as in the other
  // rows checked here.
  EXPECT_NE(
      out.find(std::string("_total_packets_zelo_received") + std::string(8, ' ') + "# 1234\n"),
      std::string::npos);
  EXPECT_NE(out.find("_resets_since_boot                  # -1\n"), std::string::npos);
  EXPECT_NE(out.find("  _status_RgReturnInternalError     # 0\n\n"), std::string::npos);
  const std::string s = run(decode_input_report_errors, "x", 0xE3, std::vector<uint8_t>(8, 0));
  EXPECT_NE(s.find("short reply: 8 bytes, expected 60\n"), std::string::npos);
}

TEST(TransferErrors, WholeRecordsOnly) {
  // 70 bytes are two 32-byte records and six spare bytes, which must not produce a third line.
  std::vector<uint8_t> d(70, 0);
  for (size_t r = 0; r < 2; ++r) {
    for (size_t w = 0; w < 6; ++w) put32(d, r * 8 + w, static_cast<uint32_t>(w + 10 * r));
    // All eight name bytes are filled with no NUL, yet seven letters are expected: the decoder
    // must bound the name itself.
    for (size_t i = 24; i < 32; ++i) d[32 * r + i] = 'a' + static_cast<uint8_t>(r);
  }
  EXPECT_EQ(run(decode_transfer_errors, "s", 0x45, d),
            "aaaaaaa         read_errors: 1/0 write_errors: 3/2 other_errors: 5/4\n"
            "bbbbbbb         read_errors: 11/10 write_errors: 13/12 other_errors: 15/14\n");
}

TEST(ButtonRecords, ClickCountAndAssetGain) {
  report_decoders_init();
  std::vector<uint8_t> stats(282, 0);
  stats[233] = 7;
  const std::string out = run(print_button_stats, "imbra-button", 0xD7, stats);
  EXPECT_NE(out.find("Click Count" + std::string(47, ' ') + ": 3\n"), std::string::npos);
  EXPECT_NE(out.find("--Click 2--\n"), std::string::npos);
  EXPECT_EQ(out.substr(out.size() - 3), "\n\n\n");
  std::vector<uint8_t> assets(1300, 0);
  // Row 1 (Medium), event 14 (LongPress), 16 events to a row and 25 bytes to an entry: 30 * 25 =
  // byte 750. The gain starts one byte into the entry, and 00 80 01 00 is 0x18000, or 1.5.
  const size_t e = (1 * 16 + 14) * 25;
  assets[e + 1] = 0x00;
  assets[e + 2] = 0x80;
  assets[e + 3] = 0x01;
  const std::string a = run(print_haptic_assets, "imbra-button", 0xD8, assets);
  EXPECT_EQ(a.substr(0, a.find('\n')), "Length: 1300, expected 1200");
  EXPECT_NE(a.find("ASSET [Medium][LongPress]: enable 0, slot 0, gain 1.5, min 0, max 0\n"),
            std::string::npos);
  // An oversized reply is reported but still decoded: one length line plus 48 asset lines (1200 /
  // 25).
  EXPECT_EQ(std::count(a.begin(), a.end(), '\n'), 49);
}

}  // namespace
