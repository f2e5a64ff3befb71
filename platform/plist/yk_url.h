// URLs, as file and property-list functions pass locations around.
//
// A URL is an immutable string in URL form ("file:///tmp/a%20b.txt", "https://host/x"),
// optionally relative to a base URL. File URLs made from a path keep the path exactly: the
// URL string percent-encodes what URL syntax does not allow (blank, %, #, ?, non-ASCII
// bytes...), and YkURLGetFileSystemRepresentation / YkURLCopyFileSystemPath decode it
// again. A directory URL ends with "/". Path operations (last component, extension,
// appending and deleting components) work on the path part of any URL. "%@" shows the
// URL string. URLs are not property-list values: the writers refuse them.
#pragma once

#include "platform/plist/yk_base.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef const struct YkURLImpl* YkURLRef;

typedef enum {
  kYkURLPOSIXPathStyle = 0,
} YkURLPathStyle;

YkTypeID YkURLGetTypeID(void);
// NULL for an empty string or one with characters never allowed in a URL (blank,
// control characters, non-ASCII). A string without a scheme is relative to base_url
// (which may be NULL).
YkURLRef YkURLCreateWithString(YkAllocatorRef alloc, YkStringRef url_string, YkURLRef base_url);
// A file URL for a POSIX path. A relative path is taken relative to the current
// directory at the time of the call. NULL for an empty path.
YkURLRef YkURLCreateWithFileSystemPath(YkAllocatorRef alloc, YkStringRef path, YkURLPathStyle style,
                                       bool is_directory);
YkURLRef YkURLCreateFromFileSystemRepresentation(YkAllocatorRef alloc, const uint8_t* buffer,
                                                 YkIndex length, bool is_directory);
// The URL's own string (relative URLs: without the base). Borrowed.
YkStringRef YkURLGetString(YkURLRef url);
// Borrowed, NULL for an absolute URL.
YkURLRef YkURLGetBaseURL(YkURLRef url);
// The URL resolved against its base (a new reference to itself when absolute).
YkURLRef YkURLCopyAbsoluteURL(YkURLRef url);
// Scheme in lower case ("file", "https"), NULL when the URL has none.
YkStringRef YkURLCopyScheme(YkURLRef url);
// The decoded path of a file URL (resolved against the base when asked), NUL-terminated,
// in buffer; false for another scheme, a path holding U+0000 or a buffer too small.
bool YkURLGetFileSystemRepresentation(YkURLRef url, bool resolve_against_base, uint8_t* buffer,
                                      YkIndex max_buffer_length);
// The decoded path of a file URL without a trailing "/" (except for "/" itself).
YkStringRef YkURLCopyFileSystemPath(YkURLRef url, YkURLPathStyle style);
bool YkURLHasDirectoryPath(YkURLRef url);
// Last path component, decoded ("" for "/").
YkStringRef YkURLCopyLastPathComponent(YkURLRef url);
// Extension of the last component without the dot ("" when none).
YkStringRef YkURLCopyPathExtension(YkURLRef url);
// New absolute URLs derived from url's path.
YkURLRef YkURLCreateCopyAppendingPathComponent(YkAllocatorRef alloc, YkURLRef url,
                                               YkStringRef component, bool is_directory);
YkURLRef YkURLCreateCopyDeletingLastPathComponent(YkAllocatorRef alloc, YkURLRef url);
YkURLRef YkURLCreateCopyAppendingPathExtension(YkAllocatorRef alloc, YkURLRef url,
                                               YkStringRef extension);
YkURLRef YkURLCreateCopyDeletingPathExtension(YkAllocatorRef alloc, YkURLRef url);

#ifdef __cplusplus
}
#endif
