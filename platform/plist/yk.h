// Property-list values, the one implementation every subsystem uses.
//
// Include this header for the whole C interface:
//   yk_base.h         object model, ownership rule, retain/release, equality, description
//   yk_string.h       strings (YKSTR constants, C-string conversion, search, split/join)
//   yk_number.h       numbers of every width, booleans, UIDs
//   yk_data.h         data and dates
//   yk_collections.h  arrays, dictionaries, sets
//   yk_error.h        error objects (domain, code, description, underlying error)
//   yk_exception.h    the uncaught-exception path (records the stack, aborts)
//   yk_format.h       printf-style formatting with "%@"
//   yk_plist.h        XML and binary reading and writing
//   yk_url.h          URLs (file paths and URL strings)
// C++ code may also include yk_ref.h for an owning smart pointer and small helpers.
#pragma once

#include "platform/plist/yk_base.h"
#include "platform/plist/yk_collections.h"
#include "platform/plist/yk_data.h"
#include "platform/plist/yk_error.h"
#include "platform/plist/yk_exception.h"
#include "platform/plist/yk_format.h"
#include "platform/plist/yk_number.h"
#include "platform/plist/yk_plist.h"
#include "platform/plist/yk_string.h"
#include "platform/plist/yk_url.h"
