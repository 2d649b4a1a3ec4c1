// A result that carries the Windows error code the callers expect, and a readable message.
#pragma once

#include <string>
#include <utility>

namespace platform {

// Windows error codes the system's callers compare with.
enum WinError : int {
  kErrorSuccess = 0,
  kErrorInvalidFunction = 1,
  kErrorFileNotFound = 2,
  kErrorPathNotFound = 3,
  kErrorTooManyOpenFiles = 4,
  kErrorAccessDenied = 5,
  kErrorInvalidHandle = 6,
  kErrorNotEnoughMemory = 8,
  kErrorBadFormat = 11,
  kErrorInvalidData = 13,
  kErrorNotSameDevice = 17,
  kErrorWriteProtect = 19,
  kErrorNotReady = 21,
  kErrorSharingViolation = 32,
  kErrorLockViolation = 33,
  kErrorHandleEof = 38,
  kErrorNotSupported = 50,
  kErrorFileExists = 80,
  kErrorInvalidParameter = 87,
  kErrorBrokenPipe = 109,
  kErrorSeekOnDevice = 132,
  kErrorDiskFull = 112,
  kErrorInvalidName = 123,
  kErrorDirNotEmpty = 145,
  kErrorBusy = 170,
  kErrorAlreadyExists = 183,
  kErrorFilenameExcedRange = 206,
  kErrorFileTooLarge = 223,
  kErrorInvalidAddress = 487,
  kErrorOperationAborted = 995,
  kErrorIoDevice = 1117,
  kErrorNoMediaInDrive = 1112,
  kErrorTooManyLinks = 1142,
  kErrorTimeout = 1460,
};

// Maps an errno value to the Windows error code of the same meaning (one table for the layer).
int WinErrorFromErrno(int err);

class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(int code, std::string message) : code_(code), message_(std::move(message)) {}

  static Status Ok() { return {}; }
  // A failure of `what` (e.g. "write /etc/x.ini") with the current or given errno.
  static Status FromErrno(const std::string& what, int err);

  bool ok() const { return code_ == kErrorSuccess; }
  explicit operator bool() const { return ok(); }
  int code() const { return code_; }
  const std::string& message() const { return message_; }

 private:
  int code_ = kErrorSuccess;
  std::string message_;
};

}  // namespace platform
