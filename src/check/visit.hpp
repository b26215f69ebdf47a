#pragma once
// The visit valdrome-check makes: everything a console does on its way into a game, step by
// step, against a live server. Every step waits at most the time-out of the options; a step
// that needs one that failed is not tried. Nothing here throws or waits without a bound.
//
// Steps, in order: redirector, handshake, sign-up (only without --account), login, token
// login, persona, game, presence, qos, relay.

#include <optional>
#include <string>

#include "check/check_options.hpp"
#include "check/report.hpp"

namespace check {

// `password` is the account's (with --account); it is wiped before this returns.
Report run_visit(const CheckOptions& options, std::optional<std::string> password);

}  // namespace check
