/*
 * Keeps the server's running counts and turns them into either Prometheus text or a plain record.
 * Events take one path: a counting method raises a counter held by the registry and, for relay
 * traffic, accepted log-ins and sign-ups, also adds to a sliding window. Present-time figures take
 * another: the status, the listeners and the registered callbacks are kept under one mutex and
 * asked for their values when a reader comes. The text reader joins both paths into one list of
 * families, while the snapshot reads the counters, windows and sources directly. Counter pointers
 * are set up in the constructor and stay fixed, so counting needs no lock on the sources.
 */
#include "metrics.hpp"

#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <chrono>
#include <mutex>

#include "process_stats.hpp"
#include "recent_count.hpp"
#include "serving.hpp"
#include "status.hpp"

namespace pm = prometheus;

// The constructor calls this once per index below kDropReasonCount to label that reason's two
// counters. The registry hands back the same counter for equal labels, so a new reason needs its
// own case: two reasons that both fell through to "other" would share one counter, and the
// snapshot's sum would count it twice.
std::string_view drop_label(DropReason reason) {
    switch (reason) {
        case DropReason::Malformed: return "malformed";
        case DropReason::UnknownTicket: return "unknown_ticket";
        case DropReason::RateLimited: return "rate_limited";
        case DropReason::NotInSameGame: return "not_in_same_game";
        case DropReason::PeerNotReachable: return "peer_not_reachable";
    }
    return "other";
}

namespace {

// The order here must match the enumerators of LoginMethod, LoginResult and PushResult, because
// the enum value is used as the index. LoginMethod::Companion is 2, so its counters carry
// kMethods[2], "companion". A new enumerator needs an entry at the same place, or the index runs
// past the array.
constexpr std::array<std::string_view, 3> kMethods = {"password", "token", "companion"};
constexpr std::array<std::string_view, 3> kResults = {"accepted", "failed", "throttled"};
constexpr std::array<std::string_view, 3> kPushResults = {"delivered", "failed", "gone"};

// Saves sync to disk: from a fraction of a millisecond on a fast disk to seconds on a slow one.
const pm::Histogram::BucketBoundaries kSaveBuckets = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                      0.1,    0.25,  0.5,    1,     2.5,  5,     10};
// The gate lets a caller wait at most five seconds.
const pm::Histogram::BucketBoundaries kGateBuckets = {0.001, 0.005, 0.01, 0.05, 0.1, 0.25, 0.5, 1, 2, 3, 4, 5};

pm::Family<pm::Counter>& counter_family(pm::Registry& registry, const std::string& name, const std::string& help) {
    return pm::BuildCounter().Name(name).Help(help).Register(registry);
}

// A sample does not carry its type: the serializer picks the field to print from the type of the
// enclosing family. A sample made here must therefore go into a gauge family, and one from
// counter_value into a counter family, or the output shows the untouched field, which is 0.
pm::ClientMetric gauge_value(double value, std::vector<pm::ClientMetric::Label> labels = {}) {
    pm::ClientMetric metric;
    metric.label = std::move(labels);
    metric.gauge.value = value;
    return metric;
}

pm::ClientMetric counter_value(double value, std::vector<pm::ClientMetric::Label> labels = {}) {
    pm::ClientMetric metric;
    metric.label = std::move(labels);
    metric.counter.value = value;
    return metric;
}

pm::MetricFamily family(std::string name, std::string help, pm::MetricType type) {
    return pm::MetricFamily{std::move(name), std::move(help), type, {}};
}

// Registry counters hold doubles, while the snapshot reports whole numbers. The fraction is cut
// off, so 3.9 gives 3, and a negative value gives 0 because converting it to an unsigned type is
// undefined.
std::uint64_t whole(double value) { return value < 0 ? 0 : static_cast<std::uint64_t>(value); }

}  // namespace

struct Metrics::Impl {
    // Must stay declared before the windows. Members are initialised in order of declaration, and
    // the windows are built from this member, not from the constructor's parameter, which has been
    // moved from by then.
    std::shared_ptr<const Clock> clock;
    std::shared_ptr<const ServerStatus> status;
    // Owns the families and counters that the raw pointers below refer to. Those pointers stay
    // valid as long as this registry does, and nothing here deletes them.
    pm::Registry registry;

    std::array<std::array<pm::Counter*, kResults.size()>, kMethods.size()> logins{};
    pm::Counter* signups = nullptr;
    pm::Counter* relay_forwarded = nullptr;
    pm::Counter* relay_forwarded_bytes = nullptr;
    std::array<pm::Counter*, kDropReasonCount> relay_dropped{};
    std::array<pm::Counter*, kDropReasonCount> relay_dropped_bytes{};
    // Kept as a family, not as ready-made counters, because routes and statuses are known only
    // when a request is answered. The two save families work the same way for store names.
    pm::Family<pm::Counter>* web_requests = nullptr;
    std::array<pm::Counter*, kPushResults.size()> push{};
    pm::Family<pm::Histogram>* save_duration = nullptr;
    pm::Family<pm::Counter>* save_failures = nullptr;
    pm::Histogram* gate_wait = nullptr;

    // The relay windows have 60 steps of one second, the log-in and sign-up windows 60 steps of
    // one minute. They serve the snapshot; the text output gives running totals and leaves rates
    // to whoever reads them.
    RecentCount relay_forwarded_minute;
    RecentCount relay_dropped_minute;
    RecentCount logins_hour;
    RecentCount signups_hour;

    struct Listener {
        std::string name;
        std::shared_ptr<ConnectionLimiter> connections;
        std::shared_ptr<ListenerCounts> counts;
    };
    // One registered callback with what is needed to print its value. Several entries may carry
    // the same name with different labels.
    struct Pulled {
        std::string name;
        std::string help;
        pm::MetricType type;
        Labels labels;
        std::function<double()> read;
    };
    // Guards the status, the listeners and the pulled entries. It is mutable because the const
    // readers lock it too.
    mutable std::mutex sources_mutex;
    std::vector<Listener> listeners;
    std::vector<Pulled> pulled;

    explicit Impl(std::shared_ptr<const Clock> clock_in)
        : clock(std::move(clock_in)),
          relay_forwarded_minute(std::chrono::seconds(1), 60, clock),
          relay_dropped_minute(std::chrono::seconds(1), 60, clock),
          logins_hour(std::chrono::minutes(1), 60, clock),
          signups_hour(std::chrono::minutes(1), 60, clock) {
        auto& login_family = counter_family(registry, "valdrome_lobby_logins_total",
                                            "Lobby log-in attempts by method and result.");
        for (std::size_t m = 0; m < kMethods.size(); ++m) {
            for (std::size_t r = 0; r < kResults.size(); ++r) {
                // All nine combinations are created up front, so they show as 0 before the first
                // log-in and login() can index straight to its counter without a look-up by label.
                logins[m][r] = &login_family.Add({{"method", std::string(kMethods[m])}, {"result", std::string(kResults[r])}});
            }
        }
        signups = &counter_family(registry, "valdrome_signups_total", "Accounts created, in the game or on the website.")
                       .Add({});
        relay_forwarded = &counter_family(registry, "valdrome_relay_datagrams_forwarded_total",
                                          "Relay datagrams forwarded to a player.")
                               .Add({});
        relay_forwarded_bytes = &counter_family(registry, "valdrome_relay_forwarded_bytes_total",
                                                "Bytes of the relay datagrams forwarded, as sent.")
                                     .Add({});
        auto& dropped = counter_family(registry, "valdrome_relay_datagrams_dropped_total",
                                       "Relay datagrams dropped, by reason.");
        auto& dropped_bytes = counter_family(registry, "valdrome_relay_dropped_bytes_total",
                                             "Bytes of the relay datagrams dropped, as received, by reason.");
        for (std::size_t i = 0; i < kDropReasonCount; ++i) {
            const pm::Labels labels{{"reason", std::string(drop_label(static_cast<DropReason>(i)))}};
            relay_dropped[i] = &dropped.Add(labels);
            relay_dropped_bytes[i] = &dropped_bytes.Add(labels);
        }
        web_requests = &counter_family(registry, "valdrome_web_requests_total",
                                       "Website requests answered, by route and status.");
        auto& push_family = counter_family(registry, "valdrome_push_deliveries_total",
                                           "Web Push deliveries to one browser, by result.");
        for (std::size_t i = 0; i < kPushResults.size(); ++i) {
            push[i] = &push_family.Add({{"result", std::string(kPushResults[i])}});
        }
        save_duration = &pm::BuildHistogram()
                             .Name("valdrome_store_save_duration_seconds")
                             .Help("Time to save a store's file whole, the sync included, by store.")
                             .Register(registry);
        save_failures = &counter_family(registry, "valdrome_store_save_failures_total",
                                        "Store saves that failed (the change was undone), by store.");
        gate_wait = &pm::BuildHistogram()
                         .Name("valdrome_password_gate_wait_seconds")
                         .Help("Wait of a website request for a place at the password-work gate.")
                         .Register(registry)
                         .Add({}, kGateBuckets);
    }

    std::vector<pm::MetricFamily> pulled_families() const;
};

Metrics::Metrics(std::shared_ptr<const Clock> clock) : impl_(std::make_unique<Impl>(std::move(clock))) {}

void Metrics::set_status(std::shared_ptr<const ServerStatus> status) {
    std::lock_guard lock(impl_->sources_mutex);
    impl_->status = std::move(status);
}

// Defined here, where Impl is complete: the unique_ptr cannot delete a type that is only declared,
// as it is in the header.
Metrics::~Metrics() = default;

// Shares ownership of the limiter and the counts, so they can still be read after the caller drops
// its own pointers. Both must be non-null, since the readers dereference them without a check.
void Metrics::add_listener(std::string name, const ListenerLimits& limits) {
    std::lock_guard lock(impl_->sources_mutex);
    impl_->listeners.push_back({std::move(name), limits.connections, limits.counts});
}

// The callback must return the running total, not the increase since the last read, because its
// result is printed as it is. It must not be empty, and it is called with the sources mutex held,
// so it must not call a method of this object that takes that mutex, such as exposition(): the
// mutex is not recursive and the call would deadlock.
void Metrics::add_pulled_counter(std::string name, std::string help, Labels labels, std::function<double()> read) {
    std::lock_guard lock(impl_->sources_mutex);
    impl_->pulled.push_back({std::move(name), std::move(help), pm::MetricType::Counter, std::move(labels), std::move(read)});
}

void Metrics::add_pulled_gauge(std::string name, std::string help, Labels labels, std::function<double()> read) {
    std::lock_guard lock(impl_->sources_mutex);
    impl_->pulled.push_back({std::move(name), std::move(help), pm::MetricType::Gauge, std::move(labels), std::move(read)});
}

void Metrics::login(LoginMethod method, LoginResult result) {
    impl_->logins[static_cast<std::size_t>(method)][static_cast<std::size_t>(result)]->Increment();
    // Failed and throttled attempts raise their own counter but stay out of the window, so the
    // last hour counts the same thing as the snapshot's log-in total.
    if (result == LoginResult::Accepted) {
        impl_->logins_hour.add();
    }
}

void Metrics::signup() {
    impl_->signups->Increment();
    impl_->signups_hour.add();
}

// Adds a whole batch in a few steps instead of one per datagram. With 40 forwarded, 2 dropped for
// one reason and 1 for another, the forwarded counter rises by 40, the two reasons' counters by 2
// and 1, and the drop window gets a single add of 3. Parts that are zero are skipped, so a batch
// without drops does not touch the drop counters or their window.
void Metrics::relay_batch(const relay::Tally& tally) {
    if (tally.empty()) {
        return;
    }
    if (tally.forwarded != 0) {
        impl_->relay_forwarded->Increment(static_cast<double>(tally.forwarded));
        impl_->relay_forwarded_bytes->Increment(static_cast<double>(tally.forwarded_bytes));
        impl_->relay_forwarded_minute.add(tally.forwarded);
    }
    const std::uint64_t dropped = tally.dropped_total();
    if (dropped == 0) {
        return;
    }
    for (std::size_t i = 0; i < kDropReasonCount; ++i) {
        if (tally.dropped[i] != 0) {
            impl_->relay_dropped[i]->Increment(static_cast<double>(tally.dropped[i]));
            impl_->relay_dropped_bytes[i]->Increment(static_cast<double>(tally.dropped_bytes[i]));
        }
    }
    impl_->relay_dropped_minute.add(dropped);
}

void Metrics::web_request(std::string_view route, int status) {
    // Finds the counter for this pair of labels or creates it on first use. A created series lasts
    // as long as the registry, so callers should pass routes from a bounded set, not text that
    // differs from request to request.
    impl_->web_requests->Add({{"route", std::string(route)}, {"status", std::to_string(status)}}).Increment();
}

void Metrics::push_delivery(PushResult result) { impl_->push[static_cast<std::size_t>(result)]->Increment(); }

void Metrics::store_save(std::string_view store, Duration took, bool succeeded) {
    const pm::Labels labels{{"store", std::string(store)}};
    impl_->save_duration->Add(labels, kSaveBuckets).Observe(std::chrono::duration<double>(took).count());
    if (!succeeded) {
        impl_->save_failures->Add(labels).Increment();
    }
}

void Metrics::gate_wait(Duration waited) { impl_->gate_wait->Observe(std::chrono::duration<double>(waited).count()); }

// Builds the families that have no counter in the registry, in a fixed order: listeners, status,
// registered callbacks, process. Each family gathers its samples before it is added, since the
// text format wants all samples of a name together.
std::vector<pm::MetricFamily> Metrics::Impl::pulled_families() const {
    std::vector<pm::MetricFamily> families;
    auto open = family("valdrome_connections_open", "Connections open now, by listener.", pm::MetricType::Gauge);
    auto limit = family("valdrome_connections_limit", "Most connections a listener keeps open at once.",
                        pm::MetricType::Gauge);
    auto accepted = family("valdrome_connections_accepted_total", "Connections accepted and served, by listener.",
                           pm::MetricType::Counter);
    auto refused = family("valdrome_connections_refused_total", "Connections refused, by listener and reason.",
                          pm::MetricType::Counter);
    // Held until the function returns, so the status methods and the callbacks below run under it.
    std::lock_guard lock(sources_mutex);
    for (const Listener& listener : listeners) {
        const pm::ClientMetric::Label name{"listener", listener.name};
        open.metric.push_back(gauge_value(static_cast<double>(listener.connections->open()), {name}));
        limit.metric.push_back(gauge_value(static_cast<double>(listener.connections->maximum()), {name}));
        accepted.metric.push_back(counter_value(static_cast<double>(listener.counts->accepted.load()), {name}));
        // One refusal family with two reasons: summing over the reason label gives all refusals of
        // a listener.
        refused.metric.push_back(counter_value(static_cast<double>(listener.counts->refused_at_limit.load()),
                                               {name, {"reason", "limit"}}));
        refused.metric.push_back(counter_value(static_cast<double>(listener.counts->refused_per_address.load()),
                                               {name, {"reason", "per_address"}}));
    }
    families.push_back(std::move(open));
    families.push_back(std::move(limit));
    families.push_back(std::move(accepted));
    families.push_back(std::move(refused));

    if (status) {
        auto players = family("valdrome_players_online", "Players online in the lobby (persona picked).",
                              pm::MetricType::Gauge);
        players.metric.push_back(gauge_value(static_cast<double>(status->players_online())));
        auto games = family("valdrome_games_open", "Games open in the lobby.", pm::MetricType::Gauge);
        games.metric.push_back(gauge_value(static_cast<double>(status->games_open())));
        auto info = family("valdrome_build_info", "The running version, as a label; the value is always 1.",
                           pm::MetricType::Gauge);
        info.metric.push_back(gauge_value(1, {{"version", status->version()}}));
        families.push_back(std::move(players));
        families.push_back(std::move(games));
        families.push_back(std::move(info));
    }

    // Pulled families may share a name (one entry per label set): they are merged in order.
    for (const Pulled& source : pulled) {
        // The first entry of a name sets the help text and the type; later ones add just a sample.
        // Entries that share a name must therefore share the type and differ in labels. The search
        // covers only the families built so far here, so a callback must not reuse a name from the
        // registry or one of the process names added below, which would then appear twice.
        auto same = std::ranges::find(families, source.name, &pm::MetricFamily::name);
        if (same == families.end()) {
            families.push_back(family(source.name, source.help, source.type));
            // Adding to the vector may move its elements and invalidates the end iterator, so the
            // position is taken afresh.
            same = families.end() - 1;
        }
        std::vector<pm::ClientMetric::Label> labels;
        for (const auto& [key, value] : source.labels) {
            labels.push_back({key, value});
        }
        const double value = source.read();
        same->metric.push_back(source.type == pm::MetricType::Counter ? counter_value(value, std::move(labels))
                                                                       : gauge_value(value, std::move(labels)));
    }

    // Without process figures these families are left out altogether, instead of being reported as
    // zero.
    if (auto process = read_process_stats()) {
        const std::pair<const char*, const char*> names[] = {
            {"process_resident_memory_bytes", "Resident memory size in bytes."},
            {"process_threads", "Threads of the process."},
            {"process_open_fds", "Open file descriptors."},
            {"process_start_time_seconds", "Start time of the process since 1970 in seconds."},
        };
        // Paired with the names above by position, so both lists must change together. CPU time is
        // handled apart because it is a counter and these are gauges.
        const double values[] = {static_cast<double>(process->resident_bytes), static_cast<double>(process->threads),
                                 static_cast<double>(process->open_descriptors), process->start_time_seconds};
        for (std::size_t i = 0; i < std::size(values); ++i) {
            auto gauge = family(names[i].first, names[i].second, pm::MetricType::Gauge);
            gauge.metric.push_back(gauge_value(values[i]));
            families.push_back(std::move(gauge));
        }
        auto cpu = family("process_cpu_seconds_total", "User and system CPU time spent in seconds.",
                          pm::MetricType::Counter);
        cpu.metric.push_back(counter_value(process->cpu_seconds));
        families.push_back(std::move(cpu));
    }
    return families;
}

// Appends the pulled families to the registry's without merging equal names. The registry is
// collected before the sources are read, so the two halves may be a moment apart.
std::string Metrics::exposition() const {
    auto families = impl_->registry.Collect();
    auto pulled = impl_->pulled_families();
    families.insert(families.end(), std::make_move_iterator(pulled.begin()), std::make_move_iterator(pulled.end()));
    return pm::TextSerializer().Serialize(families);
}

MetricsSnapshot Metrics::snapshot() const {
    MetricsSnapshot snapshot;
    std::shared_ptr<const ServerStatus> status;
    {
        // The pointer is copied under the lock and used after it is released. The copy keeps the
        // status alive even if set_status replaces it meanwhile, and the status methods run
        // without holding the mutex. With no status set, the version stays empty and its figures
        // stay 0.
        std::lock_guard lock(impl_->sources_mutex);
        status = impl_->status;
    }
    if (status) {
        snapshot.version = status->version();
        snapshot.uptime_seconds = status->uptime_seconds();
        snapshot.players_online = status->players_online();
        snapshot.games_open = status->games_open();
    }
    {
        std::lock_guard lock(impl_->sources_mutex);
        for (const auto& listener : impl_->listeners) {
            snapshot.listeners.push_back({listener.name, listener.connections->open(), listener.connections->maximum(),
                                          listener.counts->accepted.load(), listener.counts->refused_at_limit.load(),
                                          listener.counts->refused_per_address.load()});
        }
    }
    snapshot.relay_forwarded_last_minute = impl_->relay_forwarded_minute.total();
    snapshot.relay_dropped_last_minute = impl_->relay_dropped_minute.total();
    snapshot.relay_forwarded_total = whole(impl_->relay_forwarded->Value());
    // The drop total is not stored anywhere; it is the sum over the reasons, each cut to a whole
    // number first.
    for (const pm::Counter* dropped : impl_->relay_dropped) {
        snapshot.relay_dropped_total += whole(dropped->Value());
    }
    snapshot.logins_last_hour = impl_->logins_hour.total();
    snapshot.signups_last_hour = impl_->signups_hour.total();
    for (const auto& method : impl_->logins) {
        // Takes the accepted counter of each method. With 5 accepted and 2 failed by password and
        // 3 accepted by token, the total is 8.
        snapshot.logins_total += whole(method[static_cast<std::size_t>(LoginResult::Accepted)]->Value());
    }
    snapshot.signups_total = whole(impl_->signups->Value());
    snapshot.push_delivered = whole(impl_->push[static_cast<std::size_t>(PushResult::Delivered)]->Value());
    snapshot.push_failed = whole(impl_->push[static_cast<std::size_t>(PushResult::Failed)]->Value()) +
                           whole(impl_->push[static_cast<std::size_t>(PushResult::Gone)]->Value());
    return snapshot;
}
