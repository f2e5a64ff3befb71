// Sensor information of one co-processor sensor service: the information sheet (intervals,
// batching, mode, calibration, supported settings; detail level 2 adds the clients table
// and the extra information blocks) and the batching table of its clients. Every item comes
// from its own quiet get; an item the sensor lacks shows its default.
#pragma once

void print_sensor_info(const char* designation, int detail);
void print_batching_table(const char* prefix, const char* designation);
// One extra information block (typed items); a bad type byte prints "\ndata error" and the
// block's hex dump.
void print_extra_info(int index, const unsigned char* data, unsigned long length);
