/*
 * Turns Linux errno values into the system's own error numbers, and those numbers into message
 * text. The usual path is a failed call, then orv_errno or orv_from_errno, then orv_strerror on
 * the result. The order matters, because orv_strerror indexes its table by the system's numbering:
 * a raw Linux 39 (directory not empty) would be described as "Destination address required". The
 * translation keeps no state, and the one writable buffer belongs to the calling thread.
 */
#include "platform/base/errors.h"

#include <cerrno>
#include <cstdio>

namespace {

// The position in the list is the error number, so entries can't be reordered or dropped: a line
// removed near the top would shift the text of every later number. The size follows ORV_ELAST,
// giving 107 entries for 0 to 106. If ORV_ELAST grew without a new string here, the table would
// still compile, with a null pointer in the last place.
const char* const kTexts[ORV_ELAST + 1] = {
    "Undefined error: 0",
    "Operation not permitted",
    "No such file or directory",
    "No such process",
    "Interrupted system call",
    "Input/output error",
    "Device not configured",
    "Argument list too long",
    "Exec format error",
    "Bad file descriptor",
    "No child processes",
    "Resource deadlock avoided",
    "Cannot allocate memory",
    "Permission denied",
    "Bad address",
    "Block device required",
    "Resource busy",
    "File exists",
    "Cross-device link",
    "Operation not supported by device",
    "Not a directory",
    "Is a directory",
    "Invalid argument",
    "Too many open files in system",
    "Too many open files",
    "Inappropriate ioctl for device",
    "Text file busy",
    "File too large",
    "No space left on device",
    "Illegal seek",
    "Read-only file system",
    "Too many links",
    "Broken pipe",
    "Numerical argument out of domain",
    "Result too large",
    "Resource temporarily unavailable",
    "Operation now in progress",
    "Operation already in progress",
    "Socket operation on non-socket",
    "Destination address required",
    "Message too long",
    "Protocol wrong type for socket",
    "Protocol not available",
    "Protocol not supported",
    "Socket type not supported",
    "Operation not supported",
    "Protocol family not supported",
    "Address family not supported by protocol family",
    "Address already in use",
    "Can't assign requested address",
    "Network is down",
    "Network is unreachable",
    "Network dropped connection on reset",
    "Software caused connection abort",
    "Connection reset by peer",
    "No buffer space available",
    "Socket is already connected",
    "Socket is not connected",
    "Can't send after socket shutdown",
    "Too many references: can't splice",
    "Operation timed out",
    "Connection refused",
    "Too many levels of symbolic links",
    "File name too long",
    "Host is down",
    "No route to host",
    "Directory not empty",
    "Too many processes",
    "Too many users",
    "Disc quota exceeded",
    "Stale NFS file handle",
    "Too many levels of remote in path",
    "RPC struct is bad",
    "RPC version wrong",
    "RPC prog. not avail",
    "Program version wrong",
    "Bad procedure for program",
    "No locks available",
    "Function not implemented",
    "Inappropriate file type or format",
    "Authentication error",
    "Need authenticator",
    "Device power is off",
    "Device error",
    "Value too large to be stored in data type",
    "Bad executable (or shared library)",
    "Bad CPU type in executable",
    "Shared library version mismatch",
    "Malformed object file",
    "Operation canceled",
    "Identifier removed",
    "No message of desired type",
    "Illegal byte sequence",
    "Attribute not found",
    "Bad message",
    "EMULTIHOP (Reserved)",
    "No message available on STREAM",
    "ENOLINK (Reserved)",
    "No STREAM resources",
    "Not a STREAM",
    "Protocol error",
    "STREAM ioctl timeout",
    "Operation not supported on socket",
    "Policy not found",
    "State not recoverable",
    "Previous owner died",
    "Interface output queue is full",
};

}  // namespace

extern "C" const char* orv_strerror(int err) {
  // Both ends are checked because callers may pass any int; -1 and 107 alike fall through to the
  // numbered text.
  if (err >= 0 && err <= ORV_ELAST) return kTexts[err];
  // One buffer per thread, so threads don't overwrite each other's text, but a second unknown
  // number on the same thread replaces the first: copy the string if it must last. The longest
  // result, for -2147483648, is 26 characters and fits in 40.
  static thread_local char buf[40];
  snprintf(buf, sizeof buf, "Unknown error: %d", err);
  return buf;
}

// Goes by the names of the Linux constants rather than their values, so the compiler supplies the
// Linux side. The result is one of the ORV_E* numbers or 0. It must be applied just once: a number
// that is already translated would be read as a Linux one and could come out as a different error.
extern "C" int orv_from_errno(int e) {
  switch (e) {
    case 0:
      // Success needs its own case, or the default would report it as an I/O error.
      return 0;
    case EPERM:
      return ORV_EPERM;
    case ENOENT:
      return ORV_ENOENT;
    case ESRCH:
      return ORV_ESRCH;
    case EINTR:
      return ORV_EINTR;
    case EIO:
      return ORV_EIO;
    case ENXIO:
      return ORV_ENXIO;
    case E2BIG:
      return ORV_E2BIG;
    case ENOEXEC:
      return ORV_ENOEXEC;
    case EBADF:
      return ORV_EBADF;
    case ECHILD:
      return ORV_ECHILD;
    case EDEADLK:
      // Linux 35 becomes 11, while EAGAIN below goes from 11 to 35. The two numberings use these
      // values the other way round, so an untranslated deadlock would look like a request to try
      // again.
      return ORV_EDEADLK;
    case ENOMEM:
      return ORV_ENOMEM;
    case EACCES:
      return ORV_EACCES;
    case EFAULT:
      return ORV_EFAULT;
    case ENOTBLK:
      return ORV_ENOTBLK;
    case EBUSY:
      return ORV_EBUSY;
    case EEXIST:
      return ORV_EEXIST;
    case EXDEV:
      return ORV_EXDEV;
    case ENODEV:
      return ORV_ENODEV;
    case ENOTDIR:
      return ORV_ENOTDIR;
    case EISDIR:
      return ORV_EISDIR;
    case EINVAL:
      return ORV_EINVAL;
    case ENFILE:
      return ORV_ENFILE;
    case EMFILE:
      return ORV_EMFILE;
    case ENOTTY:
      return ORV_ENOTTY;
    case ETXTBSY:
      return ORV_ETXTBSY;
    case EFBIG:
      return ORV_EFBIG;
    case ENOSPC:
      return ORV_ENOSPC;
    case ESPIPE:
      return ORV_ESPIPE;
    case EROFS:
      return ORV_EROFS;
    case EMLINK:
      return ORV_EMLINK;
    case EPIPE:
      return ORV_EPIPE;
    case EDOM:
      return ORV_EDOM;
    case ERANGE:
      return ORV_ERANGE;
    case EAGAIN:
      // EWOULDBLOCK has the same value on Linux and is covered here; a case of its own would be a
      // duplicate label and not compile.
      return ORV_EAGAIN;
    case EINPROGRESS:
      return ORV_EINPROGRESS;
    case EALREADY:
      return ORV_EALREADY;
    case ENOTSOCK:
      return ORV_ENOTSOCK;
    case EDESTADDRREQ:
      return ORV_EDESTADDRREQ;
    case EMSGSIZE:
      return ORV_EMSGSIZE;
    case EPROTOTYPE:
      return ORV_EPROTOTYPE;
    case ENOPROTOOPT:
      return ORV_ENOPROTOOPT;
    case EPROTONOSUPPORT:
      return ORV_EPROTONOSUPPORT;
    case ESOCKTNOSUPPORT:
      return ORV_ESOCKTNOSUPPORT;
    case ENOTSUP:
      // Both Linux names therefore give 45, and ORV_EOPNOTSUPP (102) never comes out of this
      // function.
      return ORV_ENOTSUP;  // Linux: same value as EOPNOTSUPP
    case EPFNOSUPPORT:
      return ORV_EPFNOSUPPORT;
    case EAFNOSUPPORT:
      return ORV_EAFNOSUPPORT;
    case EADDRINUSE:
      return ORV_EADDRINUSE;
    case EADDRNOTAVAIL:
      return ORV_EADDRNOTAVAIL;
    case ENETDOWN:
      return ORV_ENETDOWN;
    case ENETUNREACH:
      return ORV_ENETUNREACH;
    case ENETRESET:
      return ORV_ENETRESET;
    case ECONNABORTED:
      return ORV_ECONNABORTED;
    case ECONNRESET:
      return ORV_ECONNRESET;
    case ENOBUFS:
      return ORV_ENOBUFS;
    case EISCONN:
      return ORV_EISCONN;
    case ENOTCONN:
      return ORV_ENOTCONN;
    case ESHUTDOWN:
      return ORV_ESHUTDOWN;
    case ETOOMANYREFS:
      return ORV_ETOOMANYREFS;
    case ETIMEDOUT:
      return ORV_ETIMEDOUT;
    case ECONNREFUSED:
      return ORV_ECONNREFUSED;
    case ELOOP:
      return ORV_ELOOP;
    case ENAMETOOLONG:
      return ORV_ENAMETOOLONG;
    case EHOSTDOWN:
      return ORV_EHOSTDOWN;
    case EHOSTUNREACH:
      return ORV_EHOSTUNREACH;
    case ENOTEMPTY:
      return ORV_ENOTEMPTY;
    case EUSERS:
      return ORV_EUSERS;
    case EDQUOT:
      return ORV_EDQUOT;
    case ESTALE:
      return ORV_ESTALE;
    case EREMOTE:
      return ORV_EREMOTE;
    case ENOLCK:
      return ORV_ENOLCK;
    case ENOSYS:
      return ORV_ENOSYS;
    case EOVERFLOW:
      return ORV_EOVERFLOW;
    case ECANCELED:
      return ORV_ECANCELED;
    case EIDRM:
      return ORV_EIDRM;
    case ENOMSG:
      return ORV_ENOMSG;
    case EILSEQ:
      return ORV_EILSEQ;
    case ENODATA:
      // The result is 93, not the like-named ORV_ENODATA (96), so code looking for a missing
      // attribute compares with ORV_ENOATTR.
      return ORV_ENOATTR;  // Linux reports a missing extended attribute so
    case EBADMSG:
      return ORV_EBADMSG;
    case EMULTIHOP:
      return ORV_EMULTIHOP;
    case ENOLINK:
      return ORV_ENOLINK;
    case ENOSR:
      return ORV_ENOSR;
    case ENOSTR:
      return ORV_ENOSTR;
    case EPROTO:
      return ORV_EPROTO;
    case ETIME:
      return ORV_ETIME;
    case ENOTRECOVERABLE:
      return ORV_ENOTRECOVERABLE;
    case EOWNERDEAD:
      return ORV_EOWNERDEAD;
    case ENOMEDIUM:
      // No error of the system's numbering is named for a missing medium, so it shares 6, "Device
      // not configured".
      return ORV_ENXIO;
    case EMEDIUMTYPE:
      // A wrong medium type is reported as 79, the number that ORV_EBADMAGIC also stands for.
      return ORV_EFTYPE;
    case EUCLEAN:
      // Gives 92, so corruption reported by a Linux file system compares equal to ORV_ECORRUPT.
      return ORV_EILSEQ;  // "structure needs cleaning": corruption
    default:
      // Distinct Linux errors merge here, so the original number can't be recovered from the
      // result.
      return ORV_EIO;
  }
}

// Reads errno at the moment of the call, so call it straight after the failure: a close or a print
// in between may change errno.
extern "C" int orv_errno(void) { return orv_from_errno(errno); }
