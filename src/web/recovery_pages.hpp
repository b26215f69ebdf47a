#pragma once
// The recovery pages: the forgotten-password reset with a recovery code, the code shown once
// after sign-up and after each reset, and a new code made from the account page after the
// current password is confirmed. Wrong names, wrong codes and malformed codes get one answer
// and count as login failures, so codes cannot be guessed faster than passwords.

#include <optional>
#include <string>
#include <string_view>

#include "user_id.hpp"
#include "web/form.hpp"
#include "web/http.hpp"

namespace web {

class Site;
struct Visit;

inline constexpr std::size_t kRecoverySymbols = 20;

// Whether this build has the recovery-code store; without it the recovery pages are missing.
bool recovery_codes_available();

// What a player typed, read as the 20 symbols of a code: whitespace and "-" skipped, lower case
// read as upper case, I and L as 1, O as 0; nothing when another character is left or the
// count is not 20.
std::optional<std::string> read_typed_code(std::string_view typed);

// The 20 symbols as five groups of four joined by "-".
std::string display_code(std::string_view symbols);

Response forgot_page(Site& site, const Visit& visit, std::optional<std::string_view> error, std::string_view name);
Response forgot(Site& site, Visit& visit, const Form& form);
// The recovery card of the account page.
std::string account_section(Site& site, const Visit& visit, std::string_view csrf_token);
Response new_code(Site& site, Visit& visit, const Form& form);
// Issues a code and shows it; on failure goes on to `next` without one.
Response first_code(Site& site, Visit& visit, UserId user, std::optional<std::string_view> good_notice,
                    std::string_view next);
Response code_page(Site& site, const Visit& visit, std::string_view symbols,
                   std::optional<std::string_view> good_notice, std::string_view next);

}  // namespace web
