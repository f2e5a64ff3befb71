// Property-list pretty-printer: any property-list object as an indented outline.
//
// Dictionaries print "key: value" lines (a nested collection after "key:" on the next
// level), arrays "0: value", "1: value", ..., sets (bags) their members without label;
// scalars their description. Each level is indented by the indenter (one tab by default).
// The restore tool's build prints data objects as "0x" and two upper-case hexadecimal
// digits per byte; the plain build (for other tools) prints every object through its
// description. The library target imaging_prettyprint is the restore tool's build,
// imaging_prettyprint_plain the other.
#pragma once

#include <stdio.h>

#include "platform/plist/yk.h"

#ifdef __cplusplus
extern "C" {
#endif

void QMBYkPrettyPrintToFile(YkTypeRef object, FILE* stream);
void QMBYkPrettyPrint(YkTypeRef object);
void QMBYkPrettyPrintWithIndenter(YkTypeRef object, const char* indenter);
void QMBYkPrettyPrintToFileWithIndenter(YkTypeRef object, FILE* stream, const char* indenter);

#ifdef __cplusplus
}
#endif
