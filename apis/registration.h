// A Register call's APIs: how they travel on the bus, read by the rules of a descriptor file,
// and the bounds of one call.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

#include "api.h"

// Most APIs that one connection may register.
inline constexpr size_t max_registered_apis = 256;
// Most connections that may hold registrations at once.
inline constexpr size_t max_publishers = 64;
// Most that one call's APIs may take in a full answer (answer_bytes): a fair share of the
// answer's bound for each of max_publishers, with room for long texts. The bound on the whole
// answer, max_answer_bytes, holds for registrations too.
inline constexpr size_t max_registration_bytes = 256 << 10;

// Why a call is refused: the D-Bus error's name and its message.
struct Refusal {
    const char *error = nullptr;
    std::string message;
};
// Sets *refusal and returns false, for a refusal's return in one line.
inline bool refuse(Refusal *refusal, const char *error, std::string message)
{
    *refusal = {error, std::move(message)};
    return false;
}

// Reads a Register call's argument, aa{ss}, into *apis (in the call's order), by the rules of
// a descriptor file: each dictionary holds the five entry keys once each and nothing else,
// each API is valid (valid_api), no id and version twice; and at most max_registered_apis
// APIs, together at most max_registration_bytes. Reads no further than the first fault.
// Returns false with *refusal set otherwise, its message naming the entry ("apis[N]") and the
// rule; *apis is then untouched.
bool read_registration(sd_bus_message *call, std::vector<Api> *apis, Refusal *refusal);
// Whether apis keep within one call's bounds, max_registered_apis and max_registration_bytes,
// refused as read_registration refuses them: bounds that no change of the table lifts.
bool within_call_bounds(const std::vector<Api> &apis, Refusal *refusal);
