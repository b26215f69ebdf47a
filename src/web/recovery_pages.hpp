#pragma once
// The recovery pages: the forgotten-password reset with a recovery code, the code shown once
// after sign-up and after each reset, and a new code made from the account page after the
// current password is confirmed. Wrong names, wrong codes and malformed codes get one answer
// and count as login failures, so codes cannot be guessed faster than passwords.

#include <optional>
#include <string>
#include <string_view>

#include "recovery_codes.hpp"
#include "user_id.hpp"
#include "web/form.hpp"
#include "web/http.hpp"

namespace web {

class Site;
struct Visit;

Response forgot_page(Site& site, const Visit& visit, std::optional<std::string_view> error, std::string_view name);
Response forgot(Site& site, Visit& visit, const Form& form);
// The recovery card of the account page.
std::string account_section(Site& site, const Visit& visit, std::string_view csrf_token);
Response new_code(Site& site, Visit& visit, const Form& form);
// A new code for the user, ending the one they had, whoever made it. On failure it logs
// "[web] recovery code not issued for user {}: {}" and gives nothing: the old code, if any,
// still works.
std::optional<RecoveryCode> fresh_code(Site& site, UserId user);
// Issues a code and shows it; on failure goes on to `next` without one.
Response first_code(Site& site, Visit& visit, UserId user, std::optional<std::string_view> good_notice,
                    std::string_view next);
// The page that shows a code once, in its shown form (five groups of four).
Response code_page(Site& site, const Visit& visit, std::string_view shown,
                   std::optional<std::string_view> good_notice, std::string_view next);

}  // namespace web
