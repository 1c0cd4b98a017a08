// Result codes and error texts of the DXGI duplication backend. Portable, so that they are
// tested on every build.
#pragma once

#include <cstdint>

#include "base/errors.h"

namespace capture::dxgi {

inline constexpr int32_t kWaitTimeout = static_cast<int32_t>(0x887A0027);   // DXGI_ERROR_WAIT_TIMEOUT
inline constexpr int32_t kAccessLost = static_cast<int32_t>(0x887A0026);    // DXGI_ERROR_ACCESS_LOST
inline constexpr int32_t kAccessDenied = static_cast<int32_t>(0x80070005);  // E_ACCESSDENIED

// The error of a refused DuplicateOutput: ErrDuplicationDenied for E_ACCESSDENIED (a secure
// desktop is showing), else "DuplicateOutput: HRESULT 0x...".
base::Error DuplicateOutputError(int32_t hr);
// DuplicateOutput refused with E_ACCESSDENIED; compare with base::Is. Every other failure to set
// up the duplication makes Open capture through GDI instead.
extern const base::Error ErrDuplicationDenied;

// Whether a duplication's rotation (DXGI_MODE_ROTATION) turns the picture: anything but
// unspecified (0) and identity (1).
inline bool IsRotated(int rotation) { return rotation > 1; }

}  // namespace capture::dxgi
