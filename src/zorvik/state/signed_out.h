#pragma once
// The mark of a signed-out error, shared by the account client's errors and
// the live session's own.
#include <string>

namespace zorvik::state {

// Carried by every error that means "no signed-in account session": the
// account client's signed-out errors derive from it, and so does the live
// session's own. The session guard recognises a sign-out by this mark alone.
class SignedOutMark {
 public:
  virtual ~SignedOutMark() = default;
  virtual const std::string& code() const = 0;
};

}  // namespace zorvik::state
