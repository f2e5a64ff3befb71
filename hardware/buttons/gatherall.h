// The whole dump of the button tool: button statistics, scan reports, profiler records,
// haptic assets and six HID feature reports. Each section is independent; a failing step
// reports on standard error (domain "pressmeter") and ends only its own section.
#pragma once

void dump_button_stats();
void dump_scan_reports();
void dump_button_profile();
void dump_haptic_assets();
void dump_hid_reports();
void gatherall_dump();
