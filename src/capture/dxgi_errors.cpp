#include "capture/dxgi_errors.h"

namespace capture::dxgi {

base::Error DuplicateOutputError(int32_t hr) {
  if (hr == kAccessDenied)
    return base::Error::New(
        "DuplicateOutput: access denied (a secure desktop such as UAC or the lock screen is showing)");
  return base::Error::HResult(hr).Wrap("DuplicateOutput");
}

}  // namespace capture::dxgi
