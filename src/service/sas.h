// The Ctrl+Alt+Del server of the service. Synthetic key presses cannot produce the secure
// attention sequence; SendSAS can, called by a LocalSystem service with the machine policy
// allowing services to. The session process (LocalSystem in the user's session) asks for it
// by setting a named event that only LocalSystem may open; the server waits for that event.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "base/context.h"
#include "base/errors.h"

namespace service {

inline constexpr const char* kSASEvent = "Global\\KestrelvaneSAS";
inline constexpr const char* kSASEventSDDL = "D:(A;;GA;;;SY)";
inline constexpr const char* kPolicyKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Policies\\System";
inline constexpr const char* kPolicyValue = "SoftwareSASGeneration";

// The policy value to write for the value found (nothing when missing or unreadable): services
// are added to whatever else is allowed; nothing is written when services already may, or for
// a value this program does not know.
std::optional<uint32_t> sasPolicyToWrite(std::optional<uint32_t> found);

// Allows services to generate the sequence (the policy value of HKEY_LOCAL_MACHINE). Failures
// are logged.
void allowServiceSAS();

// Sends the sequence; the real one calls SendSAS of "sas.dll", bound at its first use.
using sasSender = std::function<base::Status()>;
base::Status sendSAS();

// The server: the policy, the event, then one send per signal until ctx ends (returns within
// about a second). send replaces SendSAS in tests.
void serveSAS(const base::Context& ctx);
// sddl replaces the event's descriptor in tests that are not LocalSystem.
void serveSASWith(const base::Context& ctx, const sasSender& send, const char* sddl = kSASEventSDDL);

}  // namespace service
