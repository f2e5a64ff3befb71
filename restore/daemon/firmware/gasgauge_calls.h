// The gas-gauge library's calls that the firmware steps make, with the handle taken as an
// opaque pointer.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

void* gasgauge_open(void);
void gasgauge_close(void* handle);
int gasgauge_disconnect(void* handle);
int gasgauge_swupdate(void);

#ifdef __cplusplus
}
#endif
