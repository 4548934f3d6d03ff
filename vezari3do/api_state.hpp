// The state the FT_* functions keep between calls (defined in d3er_api.cpp):
// the session of the process and the pending transfer configuration that the
// next FT_Create takes.
#pragma once

#include "d3er_types.h"

#include <array>
#include <memory>

namespace vezari3do {

class session;

// The session of the process, created on first use (exactly once, even under
// concurrent first calls); null when its construction failed.
session* get_session();

using xfr_conf_set = std::array<FT_TRANSFER_CONF, 4>;

// Applies the open-time defaults to every pipe record of the set; `release`
// is the running kernel's release string (the queued-buffer cap of kernels
// before 3.4), null for none.
void apply_xfr_defaults(xfr_conf_set& confs, const char* release);
// Takes the pending configuration (created with defaults when none is
// pending); nothing is pending afterwards.
std::unique_ptr<xfr_conf_set> get_xfr_confs();

}  // namespace vezari3do
