/*
 * Parses, stores and vets browser push subscriptions. Endpoint and key text goes through
 * Subscription::parse_stored, while parse_push_file and render_push_file turn the whole file into
 * a PushMap and back. MemoryPushStore loads that map in open(); its mutating methods then hand a
 * lambda to change(), which edits a copy under the mutex, writes it out and swaps it in, and its
 * readers lock the same mutex and return values rather than references. EndpointPolicy stands
 * apart from the store: that an endpoint is stored says nothing about whether it may be contacted.
 */
#include "push/subscriptions.hpp"

#include <algorithm>
#include <set>

#include "push/base64url.hpp"
#include "stored_number.hpp"

namespace push {

namespace {

constexpr std::size_t kMaxEndpointBytes = 1024;

// Spaces and line ends fall outside 0x21 to 0x7E, so an accepted endpoint stays one field on one
// line of the file. Bytes from 0x80 up fail whether char is signed or not.
bool is_endpoint_text(std::string_view text) {
    return !text.empty() && text.size() <= kMaxEndpointBytes &&
           std::ranges::all_of(text, [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// The bytes of a key text from a browser or the file: trailing "=" padding is tolerated.
std::optional<std::vector<std::uint8_t>> decode_key_text(std::string_view text) {
    // Measured before the padding is stripped, so "=" counts: 87 characters of key plus 41 of
    // padding make 128 and pass, one more is refused.
    if (text.size() > kMaxKeyText) {
        return std::nullopt;
    }
    while (text.ends_with('=')) {
        text.remove_suffix(1);
    }
    return base64url_decode(text);
}

bool has_upper_case(std::string_view text) {
    return std::ranges::any_of(text, [](char c) { return c >= 'A' && c <= 'Z'; });
}

bool host_matches(std::string_view host, const PushService& service) {
    if (!service.subdomains) {
        return host == service.name;
    }
    // At least one character must stand before the dot: "push.apple.com" has 14 characters, so a
    // host needs 16, as in "a.push.apple.com". The size test comes first because it also keeps the
    // index below from wrapping around.
    return host.size() > service.name.size() + 1 && host.ends_with(service.name) &&
           host[host.size() - service.name.size() - 1] == '.';
}

std::expected<UserId, std::string> parse_line_user(std::string_view field, std::size_t number) {
    const auto user = parse_stored_user_id(field);
    if (!user) {
        return std::unexpected(fmt::format("line {}: bad user ID", number));
    }
    return *user;
}

// Indexing the map with a new user creates an entry. Removing entries that hold no information
// lets change() see such a copy as equal to the original, and keeps users() in step with the lines
// of the file.
void drop_empty_entries(PushMap& map) {
    std::erase_if(map, [](const auto& entry) { return entry.second.subscriptions.empty() && !entry.second.off; });
}

// Covers the user who is adding the endpoint too. Entries left without browsers stay in the map
// until drop_empty_entries runs.
void remove_endpoint_everywhere(PushMap& map, std::string_view endpoint) {
    for (auto& [user, push] : map) {
        std::erase_if(push.subscriptions, [&](const Subscription& s) { return s.endpoint == endpoint; });
    }
}

}  // namespace

std::string_view to_text(SubscriptionError error) {
    switch (error) {
        case SubscriptionError::UnknownEndpoint: return "endpoint is not a known push service";
        case SubscriptionError::BadP256dh: return "bad p256dh key";
        case SubscriptionError::BadAuth: return "bad auth secret";
    }
    // Reached only with a value outside the three enumerators.
    return "";
}

// Checks run in the order endpoint, key, secret, and the first failure decides the error.
std::expected<Subscription, SubscriptionError> Subscription::parse_stored(std::string_view endpoint,
                                                                          std::string_view p256dh,
                                                                          std::string_view auth) {
    if (!is_endpoint_text(endpoint)) {
        return std::unexpected(SubscriptionError::UnknownEndpoint);
    }
    const auto key = decode_key_text(p256dh);
    if (!key || !is_valid_point(*key)) {
        return std::unexpected(SubscriptionError::BadP256dh);
    }
    const auto secret = decode_key_text(auth);
    if (!secret || secret->size() != kAuthSecretBytes) {
        return std::unexpected(SubscriptionError::BadAuth);
    }
    Subscription subscription;
    subscription.endpoint = std::string(endpoint);
    // The copies write as many bytes as the source holds, with no bound of their own, so both
    // depend on the checks above having settled the lengths.
    std::ranges::copy(*key, subscription.p256dh.begin());
    std::ranges::copy(*secret, subscription.auth.begin());
    return subscription;
}

std::string Subscription::host() const {
    const auto parsed = Endpoint::parse(endpoint);
    return parsed ? parsed->host() : "?";
}

// Encoded afresh from the bytes, so a key that arrived with padding is written without it.
std::string Subscription::p256dh_text() const { return base64url_encode(p256dh); }
std::string Subscription::auth_text() const { return base64url_encode(auth); }

bool is_push_service_host(std::string_view host) {
    // Upper case is refused, not folded. Comparing the tail alone would let "WEB.push.apple.com"
    // through.
    return !has_upper_case(host) &&
           std::ranges::any_of(kPushServices, [&](const PushService& service) { return host_matches(host, service); });
}

// Leaves this policy untouched and returns a copy. A prefix that does not qualify is dropped
// silently; the caller can tell from has_test_prefix() or test_prefixes().
EndpointPolicy EndpointPolicy::with_test_prefix(std::string prefix) const {
    EndpointPolicy policy = *this;
    if (prefix.empty() || !prefix.ends_with('/')) {
        return policy;
    }
    if (auto parsed = Endpoint::parse(prefix); parsed && !parsed->has_user_info()) {
        policy.prefixes_.push_back(TestPrefix{std::move(prefix), std::move(*parsed)});
    }
    return policy;
}

bool EndpointPolicy::allows(std::string_view endpoint) const {
    const auto parsed = Endpoint::parse(endpoint);
    return parsed && allows(*parsed);
}

// The text comparison confines the path, and comparing the parsed parts makes sure the URL parser
// sees the same destination as the text suggests.
bool EndpointPolicy::under_test_prefix(const Endpoint& endpoint) const {
    return std::ranges::any_of(prefixes_, [&](const TestPrefix& prefix) {
        return endpoint.text().starts_with(prefix.text) && !endpoint.has_user_info() &&
               endpoint.scheme() == prefix.parsed.scheme() && endpoint.host() == prefix.parsed.host() &&
               endpoint.port() == prefix.parsed.port();
    });
}

// Test prefixes are tried first, since an endpoint under one need not meet the https and host
// rules below.
bool EndpointPolicy::allows(const Endpoint& endpoint) const {
    if (under_test_prefix(endpoint)) {
        return true;
    }
    return endpoint.scheme() == "https" && endpoint.is_plain_authority() && is_push_service_host(endpoint.host());
}

std::vector<std::string> EndpointPolicy::test_prefixes() const {
    std::vector<std::string> texts;
    for (const TestPrefix& prefix : prefixes_) {
        texts.push_back(prefix.text);
    }
    return texts;
}

std::vector<std::string> EndpointPolicy::schemes() const {
    std::vector<std::string> schemes{"https"};
    for (const TestPrefix& prefix : prefixes_) {
        // A prefix that is itself https, or shares a scheme with an earlier prefix, adds no second
        // entry.
        if (std::ranges::find(schemes, prefix.parsed.scheme()) == schemes.end()) {
            schemes.push_back(prefix.parsed.scheme());
        }
    }
    return schemes;
}

std::string PushStoreError::to_string() const { return fmt::format("push subscription store error: {}", message); }

// The order comes from the std::map and the vectors, so equal maps give identical text, and
// parse_push_file reads it back to the same map.
std::string render_push_file(const PushMap& map) {
    std::string text;
    for (const auto& [user, push] : map) {
        if (push.off) {
            text += fmt::format("off {}\n", user);
        }
        for (const Subscription& s : push.subscriptions) {
            text += fmt::format("sub {} {} {} {}\n", user, s.endpoint, s.p256dh_text(), s.auth_text());
        }
    }
    return text;
}

std::expected<PushMap, std::string> parse_push_file(std::string_view text) {
    PushMap map;
    // Shared by all users: an endpoint may occur once in the whole file, the same rule add() keeps
    // in memory.
    std::set<std::string, std::less<>> endpoints;
    std::size_t number = 0;
    for (std::string_view line : split_lines(text)) {
        ++number;
        const auto fields = split_fields(line);
        // The field count must match exactly, so a blank line or a doubled space fails the whole
        // load instead of being skipped.
        if (fields.size() == 5 && fields[0] == "sub") {
            auto user = parse_line_user(fields[1], number);
            if (!user) {
                return std::unexpected(user.error());
            }
            auto subscription = Subscription::parse_stored(fields[2], fields[3], fields[4]);
            if (!subscription) {
                return std::unexpected(fmt::format("line {}: {}", number, subscription.error()));
            }
            if (!endpoints.insert(subscription->endpoint).second) {
                return std::unexpected(fmt::format("line {}: duplicate endpoint", number));
            }
            // Appending keeps the file's order, which is oldest first. The limit of eight is not
            // applied here, so a longer list loads whole.
            map[*user].subscriptions.push_back(std::move(*subscription));
        } else if (fields.size() == 2 && fields[0] == "off") {
            auto user = parse_line_user(fields[1], number);
            if (!user) {
                return std::unexpected(user.error());
            }
            // Works before or after the user's "sub" lines, and a repeated "off" changes nothing.
            map[*user].off = true;
        } else {
            return std::unexpected(fmt::format("line {}: expected 'sub' or 'off' line", number));
        }
    }
    return map;
}

std::expected<std::shared_ptr<MemoryPushStore>, PushStoreError> MemoryPushStore::open(std::filesystem::path path,
                                                                                     std::uint64_t file_limit) {
    auto text = read_limited(path, file_limit);
    if (!text) {
        return std::unexpected(PushStoreError{file_error(path, text.error())});
    }
    PushMap map;
    // An empty optional means there is no file; the map then stays empty and nothing is written
    // yet.
    if (*text) {
        auto parsed = parse_push_file(**text);
        if (!parsed) {
            return std::unexpected(PushStoreError{fmt::format("{}: {}", path.string(), parsed.error())});
        }
        map = std::move(*parsed);
    }
    return std::make_shared<MemoryPushStore>(std::move(path), file_limit, std::move(map));
}

// Takes the map as given; reading and checking the file is the job of open().
MemoryPushStore::MemoryPushStore(std::filesystem::path path, std::uint64_t file_limit, PushMap map)
    : path_(std::move(path)), file_limit_(file_limit), map_(std::move(map)) {}

// Gives back the step's result only if the copy was saved or turned out unchanged. The mutex is
// not recursive, so a step must work on the map it is given and never call the store's public
// methods, which would deadlock.
template <class T, class Step>
std::expected<T, PushStoreError> MemoryPushStore::change(Step step) {
    std::lock_guard lock(mutex_);
    PushMap copy = map_;
    T result = step(copy);
    // Must come before the comparison: switching notifications on for an unknown user creates an
    // empty entry that would otherwise count as a change and cause a write.
    drop_empty_entries(copy);
    if (copy == map_) {
        return result;
    }
    const std::string text = render_push_file(copy);
    // The loader would refuse a larger file at the next start: refuse to write it now, as if
    // the disk were full, rather than leave a store that cannot be opened again.
    if (text.size() > file_limit_) {
        return std::unexpected(PushStoreError{
            file_error(path_, IoError{IoKind::Other, fmt::format("larger than {} bytes", file_limit_)})});
    }
    if (auto written = write_private(path_, text); !written) {
        return std::unexpected(PushStoreError{file_error(path_, written.error())});
    }
    // Comes last, so the early returns above leave the old map in place.
    map_ = std::move(copy);
    return result;
}

std::expected<void, PushStoreError> MemoryPushStore::add(UserId user, const Subscription& subscription) {
    auto changed = change<bool>([&](PushMap& map) {
        // Removing first takes the endpoint from another user and also moves a re-added browser to
        // the newest place, with its new keys.
        remove_endpoint_everywhere(map, subscription.endpoint);
        auto& list = map[user].subscriptions;
        list.push_back(subscription);
        // Keeps the last eight, however many there are: a list loaded with 10 grows to 11 here and
        // loses its three oldest.
        if (list.size() > kMaxBrowsersPerUser) {
            list.erase(list.begin(), list.end() - kMaxBrowsersPerUser);
        }
        return true;
    });
    if (!changed) {
        return std::unexpected(changed.error());
    }
    return {};
}

std::expected<bool, PushStoreError> MemoryPushStore::remove(UserId user, std::string_view endpoint) {
    return change<bool>([&](PushMap& map) {
        // A lookup with find() creates no entry, so an unknown user leaves the copy equal and
        // nothing is written.
        const auto entry = map.find(user);
        if (entry == map.end()) {
            return false;
        }
        return std::erase_if(entry->second.subscriptions,
                             [&](const Subscription& s) { return s.endpoint == endpoint; }) > 0;
    });
}

std::expected<void, PushStoreError> MemoryPushStore::remove_all(UserId user) {
    auto changed = change<bool>([&](PushMap& map) {
        if (const auto entry = map.find(user); entry != map.end()) {
            // The entry itself is kept for its off flag; drop_empty_entries removes it if that is
            // not set.
            entry->second.subscriptions.clear();
        }
        return true;
    });
    if (!changed) {
        return std::unexpected(changed.error());
    }
    return {};
}

std::expected<void, PushStoreError> MemoryPushStore::set_enabled(UserId user, bool enabled) {
    auto changed = change<bool>([&](PushMap& map) {
        map[user].off = !enabled;
        return true;
    });
    if (!changed) {
        return std::unexpected(changed.error());
    }
    return {};
}

std::vector<Subscription> MemoryPushStore::subscriptions(UserId user) const {
    std::lock_guard lock(mutex_);
    const auto entry = map_.find(user);
    // The list is copied while the lock is held, so later changes to the store do not touch what
    // the caller has.
    return entry == map_.end() ? std::vector<Subscription>{} : entry->second.subscriptions;
}

bool MemoryPushStore::enabled(UserId user) const {
    std::lock_guard lock(mutex_);
    const auto entry = map_.find(user);
    return entry == map_.end() || !entry->second.off;
}

std::size_t MemoryPushStore::len() const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [user, push] : map_) {
        count += push.subscriptions.size();
    }
    return count;
}

std::set<UserId> MemoryPushStore::users() const {
    std::lock_guard lock(mutex_);
    std::set<UserId> users;
    for (const auto& [user, push] : map_) {
        // The map is walked in ascending order, so the end is always the right hint and each
        // insertion takes constant time.
        users.insert(users.end(), user);
    }
    return users;
}

std::expected<bool, PushStoreError> MemoryPushStore::remove_user(UserId user) {
    return change<bool>([&](PushMap& map) { return map.erase(user) > 0; });
}

}  // namespace push
