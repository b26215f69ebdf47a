// Stored subscriptions: an endpoint, a p256dh key and an auth secret either make a subscription
// or are refused with one of the three errors. One that parses has 1 to 1024 visible ASCII bytes
// of endpoint, a point on P-256 and 16 bytes of secret; its key texts parse back to it; and the
// subscription file holding it opens to the same subscription.
//
// Input: the endpoint, the p256dh text and the auth text, each ended by a line feed.

#include <cstdint>
#include <string>

#include "fuzz_support.hpp"
#include "push/subscriptions.hpp"

namespace {

std::string_view next_line(std::string_view& rest) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view rest = fuzz::as_text({data, size});
    const std::string_view endpoint = next_line(rest);
    const std::string_view p256dh = next_line(rest);
    const std::string_view auth = next_line(rest);

    const auto parsed = push::Subscription::parse_stored(endpoint, p256dh, auth);
    if (!parsed) {
        fuzz::check(!push::to_text(parsed.error()).empty(), "an error without text");
        return 0;
    }
    fuzz::check(parsed->endpoint == endpoint, "the endpoint changed");
    fuzz::check(!endpoint.empty() && endpoint.size() <= 1024, "an endpoint of the wrong length");
    for (const char c : endpoint) {
        fuzz::check(c >= 0x21 && c <= 0x7E, "an endpoint byte that is not visible ASCII");
    }
    fuzz::check(parsed->p256dh[0] == 0x04 && push::is_valid_point(parsed->p256dh), "a key that is no point");
    fuzz::check(parsed->p256dh_text().size() == 87 && parsed->auth_text().size() == 22, "key texts of the wrong size");

    const auto again = push::Subscription::parse_stored(parsed->endpoint, parsed->p256dh_text(), parsed->auth_text());
    fuzz::check(again.has_value() && *again == *parsed, "the key texts do not parse back");

    push::PushMap map;
    map[UserId{7}].subscriptions.push_back(*parsed);
    const auto reread = push::parse_push_file(push::render_push_file(map));
    fuzz::check(reread.has_value() && *reread == map, "the file holding the subscription does not read back");
    return 0;
}
