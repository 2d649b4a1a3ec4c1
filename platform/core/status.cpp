/*
 * Translates errno values into the WinError codes declared in status.h, and builds failure
 * Statuses from them. Several errno values share one code, so the mapping cannot be reversed.
 * FromErrno pairs that code with a message made of the operation's description and the system's
 * text for the error.
 */
#include "platform/core/status.h"

#include <cerrno>
#include <cstring>

namespace platform {

int WinErrorFromErrno(int err) {
  switch (err) {
    // Only 0 maps to success, so any nonzero errno gives a Status whose ok() is false.
    case 0:
      return kErrorSuccess;
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
      return kErrorAccessDenied;
    case EBADF:
      return kErrorInvalidHandle;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case ENOEXEC:
      return kErrorBadFormat;
    case EXDEV:
      return kErrorNotSameDevice;
    case EROFS:
      return kErrorWriteProtect;
    case EBUSY:
    case ETXTBSY:
      return kErrorSharingViolation;
    case EWOULDBLOCK:
      return kErrorLockViolation;
    case EEXIST:
      return kErrorFileExists;
    case EINVAL:
      return kErrorInvalidParameter;
    case EPIPE:
      return kErrorBrokenPipe;
    case ENOSPC:
    case EDQUOT:
      return kErrorDiskFull;
    case ENAMETOOLONG:
      return kErrorFilenameExcedRange;
    case ELOOP:
      return kErrorInvalidName;
    case ENOTEMPTY:
      return kErrorDirNotEmpty;
    case ETIMEDOUT:
      return kErrorTimeout;
    case ENOTSUP:
    case ENOSYS:
      return kErrorNotSupported;
    case EFBIG:
    case EOVERFLOW:
      return kErrorFileTooLarge;
    case EIO:
      return kErrorIoDevice;
    case EMLINK:
      return kErrorTooManyLinks;
    case ENXIO:
    case ENODEV:
      return kErrorNotReady;
    case ENOMEDIUM:
      return kErrorNoMediaInDrive;
    case ESPIPE:
      return kErrorSeekOnDevice;
    case ESTALE:
      return kErrorInvalidHandle;
    case EDEADLK:
    case ENOLCK:
      return kErrorLockViolation;
    case EINTR:
    case ECANCELED:
      return kErrorOperationAborted;
    case EFAULT:
      return kErrorInvalidAddress;
    case ENOTTY:
      return kErrorInvalidFunction;
    // Any errno not listed, unknown values included, falls back to kErrorInvalidParameter, so it
    // still reads as a failure.
    default:
      return kErrorInvalidParameter;
  }
}

// For example, ("write /etc/x.ini", ENOENT) gives kErrorFileNotFound with the message "write
// /etc/x.ini: " followed by strerror's text. An err of 0 gives an ok Status that still has a
// message.
Status Status::FromErrno(const std::string& what, int err) {
  return Status(WinErrorFromErrno(err), what + ": " + std::strerror(err));
}

}  // namespace platform
