// Test support: accepting fails as in a process out of descriptors (EMFILE), every accept call
// counted, for the life of a scope. The pending connections stay queued meanwhile, as they do
// when the system refuses; Release() lets accepting work again.
#pragma once

namespace transport_testing {

class AcceptShortage {
 public:
  AcceptShortage();
  ~AcceptShortage();
  AcceptShortage(const AcceptShortage&) = delete;
  AcceptShortage& operator=(const AcceptShortage&) = delete;

  // Accept calls since the scope began (failed and successful ones).
  int Calls() const;
  void Release();
};

}  // namespace transport_testing
