// The corruption hook.
//
// Every detected on-disk inconsistency of the container library returns its error through
// this one function, so that one place sees them all. It returns 92 (EILSEQ) and does
// nothing else.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

int nx_corruption_detected(void);

#ifdef __cplusplus
}
#endif
