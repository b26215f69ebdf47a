#pragma once
// "Download my data": everything the server keeps about the logged-in player's account, as one
// JSON file. It names the account and its companions; the friends, requests both ways and
// blocks by name; how many web sessions and saved game log-ins are valid, each with its expiry;
// whether a recovery code exists; and the registered devices by push service. Never a password
// hash, token, digest, key, endpoint path or secret: the file is meant to be kept and shared.

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "web/http.hpp"

namespace web {

class Site;
struct Visit;

// The file's members for the logged-in player, at `now`.
nlohmann::json account_data(const Site& site, const Visit& visit, std::uint64_t now);

// GET /account/data: the file as an attachment "valdrome-{name}.json".
Response account_data_download(Site& site, const Visit& visit);

// A moment as "2027-01-17T16:00:00Z".
std::string utc_timestamp(std::uint64_t unix_seconds);

}  // namespace web
