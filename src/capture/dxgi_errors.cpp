/*
 * Turns a failed DuplicateOutput code into an error, keeping access denied as one shared sentinel
 * that callers can tell apart.
 */
#include "capture/dxgi_errors.h"

namespace capture::dxgi {

const base::Error ErrDuplicationDenied = base::Error::Sentinel(
    "DuplicateOutput: access denied (a secure desktop such as UAC or the lock screen is showing)");

base::Error DuplicateOutputError(int32_t hr) {
  if (hr == kAccessDenied) return ErrDuplicationDenied;
  return base::Error::HResult(hr).Wrap("DuplicateOutput");
}

}  // namespace capture::dxgi
