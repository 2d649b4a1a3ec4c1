// What every transport component has in common: the name and tag a program gives it, and its
// identity as the Sender of the events it raises.
#pragma once

#include <string>

namespace transport {

class TComponent {
 public:
  TComponent() = default;
  virtual ~TComponent() = default;
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  std::string Name;
  int Tag = 0;
};

}  // namespace transport
