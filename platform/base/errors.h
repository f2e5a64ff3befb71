// Error numbering of the system.
//
// Every library, tool and daemon of the system speaks one error numbering, fixed by the
// device's own kernel: 92 is on-disk corruption, 45 not supported, 60 timed out, 79 wrong
// file type, 36 call again, and so on. Linux numbers some of these differently, so code
// never returns a raw Linux errno: a failed system call is translated with
// orv_from_errno() (or orv_errno() for the current errno), and code returns and compares
// only the ORV_E* constants below. orv_strerror() gives the text used in messages such as
// "%d - %s".
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

enum {
  ORV_OK = 0,
  ORV_EPERM = 1,
  ORV_ENOENT = 2,
  ORV_ESRCH = 3,
  ORV_EINTR = 4,
  ORV_EIO = 5,
  ORV_ENXIO = 6,
  ORV_E2BIG = 7,
  ORV_ENOEXEC = 8,
  ORV_EBADF = 9,
  ORV_ECHILD = 10,
  ORV_EDEADLK = 11,
  ORV_ENOMEM = 12,
  ORV_EACCES = 13,
  ORV_EFAULT = 14,
  ORV_ENOTBLK = 15,
  ORV_EBUSY = 16,
  ORV_EEXIST = 17,
  ORV_EXDEV = 18,
  ORV_ENODEV = 19,
  ORV_ENOTDIR = 20,
  ORV_EISDIR = 21,
  ORV_EINVAL = 22,
  ORV_ENFILE = 23,
  ORV_EMFILE = 24,
  ORV_ENOTTY = 25,
  ORV_ETXTBSY = 26,
  ORV_EFBIG = 27,
  ORV_ENOSPC = 28,
  ORV_ESPIPE = 29,
  ORV_EROFS = 30,
  ORV_EMLINK = 31,
  ORV_EPIPE = 32,
  ORV_EDOM = 33,
  ORV_ERANGE = 34,
  ORV_EAGAIN = 35,
  ORV_EWOULDBLOCK = ORV_EAGAIN,
  ORV_EINPROGRESS = 36,
  ORV_EALREADY = 37,
  ORV_ENOTSOCK = 38,
  ORV_EDESTADDRREQ = 39,
  ORV_EMSGSIZE = 40,
  ORV_EPROTOTYPE = 41,
  ORV_ENOPROTOOPT = 42,
  ORV_EPROTONOSUPPORT = 43,
  ORV_ESOCKTNOSUPPORT = 44,
  ORV_ENOTSUP = 45,
  ORV_EPFNOSUPPORT = 46,
  ORV_EAFNOSUPPORT = 47,
  ORV_EADDRINUSE = 48,
  ORV_EADDRNOTAVAIL = 49,
  ORV_ENETDOWN = 50,
  ORV_ENETUNREACH = 51,
  ORV_ENETRESET = 52,
  ORV_ECONNABORTED = 53,
  ORV_ECONNRESET = 54,
  ORV_ENOBUFS = 55,
  ORV_EISCONN = 56,
  ORV_ENOTCONN = 57,
  ORV_ESHUTDOWN = 58,
  ORV_ETOOMANYREFS = 59,
  ORV_ETIMEDOUT = 60,
  ORV_ECONNREFUSED = 61,
  ORV_ELOOP = 62,
  ORV_ENAMETOOLONG = 63,
  ORV_EHOSTDOWN = 64,
  ORV_EHOSTUNREACH = 65,
  ORV_ENOTEMPTY = 66,
  ORV_EPROCLIM = 67,
  ORV_EUSERS = 68,
  ORV_EDQUOT = 69,
  ORV_ESTALE = 70,
  ORV_EREMOTE = 71,
  ORV_EBADRPC = 72,
  ORV_ERPCMISMATCH = 73,
  ORV_EPROGUNAVAIL = 74,
  ORV_EPROGMISMATCH = 75,
  ORV_EPROCUNAVAIL = 76,
  ORV_ENOLCK = 77,
  ORV_ENOSYS = 78,
  ORV_EFTYPE = 79,
  ORV_EAUTH = 80,
  ORV_ENEEDAUTH = 81,
  ORV_EPWROFF = 82,
  ORV_EDEVERR = 83,
  ORV_EOVERFLOW = 84,
  ORV_EBADEXEC = 85,
  ORV_EBADARCH = 86,
  ORV_ESHLIBVERS = 87,
  ORV_EBADOBJFMT = 88,
  ORV_ECANCELED = 89,
  ORV_EIDRM = 90,
  ORV_ENOMSG = 91,
  ORV_EILSEQ = 92,
  ORV_ENOATTR = 93,
  ORV_EBADMSG = 94,
  ORV_EMULTIHOP = 95,
  ORV_ENODATA = 96,
  ORV_ENOLINK = 97,
  ORV_ENOSR = 98,
  ORV_ENOSTR = 99,
  ORV_EPROTO = 100,
  ORV_ETIME = 101,
  ORV_EOPNOTSUPP = 102,
  ORV_ENOPOLICY = 103,
  ORV_ENOTRECOVERABLE = 104,
  ORV_EOWNERDEAD = 105,
  ORV_EQFULL = 106,
  ORV_ELAST = 106,
};

// Aliases under the meanings the container library gives them.
enum {
  ORV_ECORRUPT = ORV_EILSEQ,              // on-disk inconsistency
  ORV_EBADRANGE = ORV_ENXIO,              // block range beyond the device
  ORV_EUNSUPFEATURE = ORV_EPROGMISMATCH,  // unsupported incompatible feature
  ORV_EBADMAGIC = ORV_EFTYPE,             // wrong magic or file type
};

// Text of an error number ("Illegal byte sequence" for 92); "Unknown error: N" for a
// number outside the table. The returned string is static, or thread-local for unknown
// numbers.
const char* orv_strerror(int err);

// Translation of a Linux errno into the system's numbering. 0 stays 0; a Linux number
// without a counterpart becomes ORV_EIO.
int orv_from_errno(int linux_errno);

// orv_from_errno(errno).
int orv_errno(void);

#ifdef __cplusplus
}
#endif
