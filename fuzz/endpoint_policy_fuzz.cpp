// The push endpoint policy: it allows an endpoint only when libcurl reads it as https on one of
// the built-in push services' hosts with nothing but the host before the path, or as an
// endpoint under a test prefix with that prefix's scheme, host and port. A test prefix only adds
// endpoints under it; the text and the parsed forms of `allows` agree.
//
// Input: one byte (odd: a test prefix is given), the prefix ended by a line feed when given,
// then the endpoint.

#include <algorithm>
#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "push/subscriptions.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Reader input(data, size);
    const bool with_prefix = (input.byte() & 1) != 0;
    std::string_view rest = fuzz::as_text(input.rest());
    std::string prefix;
    if (with_prefix) {
        const std::size_t end = rest.find('\n');
        prefix = std::string(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    }
    const std::string_view endpoint = rest;

    const push::EndpointPolicy base;
    const push::EndpointPolicy policy = with_prefix ? base.with_test_prefix(prefix) : base;
    const bool allowed = policy.allows(endpoint);
    const auto parsed = push::Endpoint::parse(endpoint);
    fuzz::check(allowed == (parsed && policy.allows(*parsed)), "text and parsed forms disagree");
    fuzz::check(!base.allows(endpoint) || allowed, "a test prefix took an endpoint away");
    if (!allowed) {
        return 0;
    }
    const auto schemes = policy.schemes();
    fuzz::check(std::ranges::find(schemes, parsed->scheme()) != schemes.end(), "an allowed scheme not listed");
    if (base.allows(endpoint)) {
        fuzz::check(parsed->scheme() == "https" && !parsed->has_user_info() && !parsed->port(),
                    "a push service endpoint with more than https and a host");
        fuzz::check(push::is_push_service_host(parsed->host()), "a host that is no push service");
        fuzz::check(endpoint.starts_with("https://" + parsed->host()), "the text names another host");
        fuzz::check(parsed->origin() == "https://" + parsed->host(), "an origin other than the host's");
        return 0;
    }
    fuzz::check(with_prefix && policy.has_test_prefix() && endpoint.starts_with(prefix),
                "an endpoint allowed outside its test prefix");
    const auto prefix_parsed = push::Endpoint::parse(prefix);
    fuzz::check(prefix_parsed && prefix_parsed->origin() == parsed->origin() && !parsed->has_user_info(),
                "an endpoint under a prefix going elsewhere");
    return 0;
}
