// velkdev's snapshot verbs (see velkdev_snap.cc): snap create|delete|rename|list, and "at
// NAME CMD ..." which runs a reading command on the volume as it was at a snapshot.
#pragma once

#include <string>
#include <vector>

struct velk_t;

typedef int (*velkdev_run_fn)(velk_t** vp, const std::vector<std::string>& a, const char* img);

// -1 when the words are not one of these verbs (or have the wrong count).
int velkdev_snap_run(velk_t** vp, const std::vector<std::string>& a, const char* img,
                     velkdev_run_fn run);
