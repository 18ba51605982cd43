#pragma once

// The health probe: one plain HTTP request to a desk, asking who it is.

#include <string>

#include "error.h"
#include "health_decode.h"

namespace lumivarde {

struct HealthAnswer {
  serviceHealth health;  // meaningful only when healthy
  bool healthy = false;
};

// Loads libcurl and sets up healthClient, once per process; later calls
// answer as the first did. Fails with "load libcurl: " and the loader's (or
// libcurl's) own reason.
Status loadHealthClient();

// One GET of deskURL + "/api/health" ("http://127.0.0.1:<port>", no trailing
// slash) on a new connection, done within 450 ms. Never fails: every failure
// (no answer, a status other than 200, a body that does not decode, no
// libcurl, memory running out) is "not healthy". Healthy exactly when the
// decoded App is "Lumivarde". The record holds what was decoded even when not
// healthy, and is empty when there was no 200 answer, its body was malformed
// or memory ran out.
HealthAnswer readHealth(const std::string& deskURL) noexcept;

}  // namespace lumivarde
