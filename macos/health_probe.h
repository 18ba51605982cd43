#pragma once

// The health probe: one plain HTTP request to a desk, asking who it is.

#include <string>

#include "health_decode.h"

namespace lumivarde {

struct HealthAnswer {
  serviceHealth health;  // meaningful only when healthy
  bool healthy = false;
};

// One GET of deskURL + "/api/health" ("http://127.0.0.1:<port>", no trailing
// slash) on a new connection, done within 450 ms. Never fails: every failure
// (no answer, a status other than 200, a body that does not decode) is "not
// healthy". Healthy exactly when the decoded App is "Lumivarde". The record
// holds what was decoded even when not healthy, and is empty when there was no
// 200 answer or its body was malformed.
HealthAnswer readHealth(const std::string& deskURL);

}  // namespace lumivarde
