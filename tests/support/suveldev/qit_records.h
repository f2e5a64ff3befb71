// Test-only rewriting of a Qit file's records, for payload fixtures: the system never writes
// payload Qit files itself.
//
// qit_rewrite_records reads the Qit file at `path` and an edit list, one edit a line:
//   opaque PATH HEX     the object's attribute record gains opaque data (the bytes of HEX,
//                       any length, none for "-"); the record must not carry any yet
//   rename PATH NAME    the object's last name component becomes NAME (any bytes but "/")
// Each changed record is appended as a new block and the block table, rewritten after it,
// points at it; the file is written beside and renamed into place. Returns 0, or 1 after a
// message on standard error.
#pragma once

int qit_rewrite_records(const char* path, const char* edits);
