/*
 * Turns error kinds and errno values into one another and into display text, and builds IoError
 * values through four factories. Each factory fills a different subset of kind, errno and message.
 * text() shows the message when there is one, else the system's text for the errno, else the
 * kind's fixed description.
 */
#include "ivf_rabitq/common/error.hpp"

#include <cstring>

namespace ivf_rabitq {

// Each enumerator has its own case; the return after the switch handles only a value outside the
// enumeration, such as one cast from an integer.
const char* kind_description(ErrorKind k) {
  switch (k) {
    case ErrorKind::NotFound: return "entity not found";
    case ErrorKind::PermissionDenied: return "permission denied";
    case ErrorKind::AlreadyExists: return "entity already exists";
    case ErrorKind::WouldBlock: return "operation would block";
    case ErrorKind::InvalidInput: return "invalid input parameter";
    case ErrorKind::InvalidData: return "invalid data";
    case ErrorKind::TimedOut: return "timed out";
    case ErrorKind::WriteZero: return "write zero";
    case ErrorKind::Interrupted: return "operation interrupted";
    case ErrorKind::Unsupported: return "unsupported";
    case ErrorKind::UnexpectedEof: return "unexpected end of file";
    case ErrorKind::OutOfMemory: return "out of memory";
    case ErrorKind::NotADirectory: return "not a directory";
    case ErrorKind::IsADirectory: return "is a directory";
    case ErrorKind::DirectoryNotEmpty: return "directory not empty";
    case ErrorKind::ReadOnlyFilesystem: return "read-only filesystem or storage medium";
    case ErrorKind::StorageFull: return "no storage space";
    case ErrorKind::CrossesDevices: return "cross-device link or rename";
    case ErrorKind::Other: return "other error";
  }
  return "other error";
}

// EACCES and EPERM both map to PermissionDenied, as ENOSYS and EOPNOTSUPP both map to Unsupported.
// InvalidData, WriteZero and UnexpectedEof never come from an errno here, and any unlisted errno,
// EIO for one, becomes Other.
ErrorKind kind_from_errno(int e) {
  switch (e) {
    case ENOENT: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::PermissionDenied;
    case EEXIST: return ErrorKind::AlreadyExists;
    case EAGAIN: return ErrorKind::WouldBlock;
    case EINVAL: return ErrorKind::InvalidInput;
    case ETIMEDOUT: return ErrorKind::TimedOut;
    case EINTR: return ErrorKind::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return ErrorKind::Unsupported;
    case ENOMEM: return ErrorKind::OutOfMemory;
    case ENOTDIR: return ErrorKind::NotADirectory;
    case EISDIR: return ErrorKind::IsADirectory;
    case ENOTEMPTY: return ErrorKind::DirectoryNotEmpty;
    case EROFS: return ErrorKind::ReadOnlyFilesystem;
    case ENOSPC: return ErrorKind::StorageFull;
    case EXDEV: return ErrorKind::CrossesDevices;
    default: return ErrorKind::Other;
  }
}

// os(0) leaves os_code_ at 0, so is_os() is false, and text() shows the kind description for errno
// 0, which is that of Other.
IoError IoError::os(int errnum) {
  IoError e;
  e.os_code_ = errnum;
  e.kind_ = kind_from_errno(errnum);
  return e;
}

IoError IoError::msg(ErrorKind kind, std::string text) {
  IoError e;
  e.kind_ = kind;
  e.has_msg_ = true;
  e.msg_ = std::move(text);
  return e;
}

// The result keeps its errno, so is_os() is true, but text() shows only the caller's message,
// because the message check comes first.
IoError IoError::os_msg(int errnum, std::string text) {
  IoError e = os(errnum);
  e.has_msg_ = true;
  e.msg_ = std::move(text);
  return e;
}

IoError IoError::kind_only(ErrorKind kind) {
  IoError e;
  e.kind_ = kind;
  return e;
}

// Checks run in a fixed order: message, then errno, then kind. For example, os(ENOENT) shows the
// system's text followed by " (os error 2)", while kind_only(ErrorKind::TimedOut) shows "timed
// out".
std::string IoError::text() const {
  if (has_msg_) return msg_;
  if (os_code_ != 0) {
    char buf[256];
    // GNU strerror_r may return a static string instead of filling buf.
    const char* s = strerror_r(os_code_, buf, sizeof buf);
    return std::string(s) + " (os error " + std::to_string(os_code_) + ")";
  }
  return kind_description(kind_);
}

}  // namespace ivf_rabitq
