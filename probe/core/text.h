// printf into a std::string, for the library's log lines and host strings.
#pragma once

#include <string>

std::string sfmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
