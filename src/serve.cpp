/*
 * Brings the server up in one set order and then waits for the stop. start_serving checks the
 * options and paths, takes the state lock, loads the stores, then builds the services and binds
 * the network ports, QoS and relay ahead of the lobby side. The services are joined by shared
 * pointers, so those that use the same games, accounts or friends see one state. Started gathers
 * the threads, limits and lock as they come into being. A step that fails returns its error up to
 * run_serve, which takes new files away again.
 */
#include "serve.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "account_removal.hpp"
#include "accounts.hpp"
#include "admin.hpp"
#include "bans.hpp"
#include "control_socket.hpp"
#include "lobby/online_players.hpp"
#include "state_lock.hpp"
#include "user_ids.hpp"
#include "user_records.hpp"
#include "capture.hpp"
#include "console.hpp"
#include "friends.hpp"
#include "lobby/connection.hpp"
#include "lobby/lobby_stream.hpp"
#include "lobby/redirector.hpp"
#include "login_tokens.hpp"
#include "news.hpp"
#include "qos/qos_http.hpp"
#include "qos/qos_net.hpp"
#include "qos/qos_service.hpp"
#include "games.hpp"
#include "lobby/friend_activity.hpp"
#include "lobby/friend_service.hpp"
#include "lobby/mailboxes.hpp"
#include "lobby/session.hpp"
#include "login_guard.hpp"
#include "metrics.hpp"
#include "readiness.hpp"
#include "save_watch.hpp"
#include "startup_checks.hpp"
#include "status.hpp"
#include "stop.hpp"
#include "version.hpp"
#include "web/metrics_service.hpp"
#include "settings.hpp"
#include "signups.hpp"
#include "not_served.hpp"
#include "push/start_push.hpp"
#include "relay.hpp"
#include "tunnel/certificate.hpp"
#include "tunnel/tunnel.hpp"
#include "state_permissions.hpp"
#include "store_paths.hpp"
#include "throttle.hpp"
#include "web/server.hpp"
#include "web/site.hpp"
#include "recovery_codes.hpp"

namespace {

// Used in three places that must agree: the capture listener without TLS, the tunnel's buddy route
// with it, and the port the lobby services carry as buddy_port.
inline constexpr std::uint16_t kBuddyPort = 13505;
// These limits hold for one listener, not for a group: Started::limits builds a new ListenerLimits
// at each call. The redirector, lobby and QoS listeners may therefore have 1024 connections open
// each, and the website and its redirect 512 each.
inline constexpr std::size_t kPlainMaxOpen = 1024;
inline constexpr std::size_t kPlainMaxPerAddress = 16;
inline constexpr std::size_t kTunnelMaxOpen = 1024;
inline constexpr std::size_t kTunnelMaxPerAddress = 16;
inline constexpr std::size_t kWebMaxOpen = 512;
inline constexpr std::size_t kWebMaxPerAddress = 16;
inline constexpr std::size_t kMetricsMaxOpen = 64;
inline constexpr std::size_t kMetricsMaxPerAddress = 16;

// For steps whose error is plain text. Errors from bind_service and the like are already an
// IoError and are passed on as they are, with their kind.
IoError startup_error(std::string text) { return IoError{IoKind::Other, std::move(text)}; }

// Everything start-up has started, and what watches it: the metrics count what the listeners
// do and the stop ends them.
struct Started {
    std::vector<std::thread> threads;
    // Every TCP listener with its address and open-connection count, for the operator's status.
    std::vector<ListenerStatus> listener_status;
    // The lock on the state files, held for the life of the process.
    std::optional<StateLock> state_lock;

    // Takes the limits that limits() returned for the same listener, so that the status shows the
    // connections of the listener that really runs. The control socket gets its copy of this list
    // in start_control, so an entry added after that would not show there.
    void add_listener(std::string name, const IpAddress& bind, std::uint16_t port, const ListenerLimits& limits) {
        listener_status.push_back({std::move(name), fmt::format("tcp/{}:{}", bind, port), limits.connections});
    }

    std::shared_ptr<Metrics> metrics = std::make_shared<Metrics>(std::make_shared<SystemClock>());
    ServeStop stop;
    // Counts the calls of limits(), which is the figure in the "ready" line. A start without TLS
    // and metrics gives 3 (redirector, lobby, qos); one with TLS, website, redirect and metrics
    // gives 4 (tunnel, web, http, metrics). The UDP sockets, the buddy capture and the control
    // socket are not in it.
    std::size_t listeners = 0;

    // A listener's limits, known to the metrics and the stop under the listener's name.
    ListenerLimits limits(std::string name, std::size_t max_open, std::size_t max_per_address) {
        // One object goes to the metrics, to the stop and back to the caller for its listener. A
        // listener given limits built elsewhere would be missing from the figures and from the
        // stop.
        ListenerLimits limits(max_open, max_per_address);
        metrics->add_listener(std::move(name), limits);
        stop.add_listener(limits);
        ++listeners;
        return limits;
    }

    // A start-up step failed after some threads began: they die with the process, which ends
    // with the error (a joinable thread destroyed would end it at once, without the message).
    ~Started() {
        for (auto& thread : threads) {
            if (thread.joinable()) {
                thread.detach();
            }
        }
    }

};

// The stores, loaded before anything listens.
struct Stores {
    std::shared_ptr<MemoryAccounts> accounts;
    std::shared_ptr<MemoryLoginTokens> login_tokens;
    std::shared_ptr<MemoryFriends> friends;
    std::shared_ptr<MemoryBans> bans;
    // The website's, with a website.
    std::shared_ptr<MemoryLoginTokens> web_sessions;
    // This, web_sessions and push stay null until build_site sets them, and so for the whole run
    // without a website. Whoever uses them has to test for null first, as user_records and
    // end_sessions_of_banned do. push may also be null with a website, when the push feature has
    // no store.
    std::shared_ptr<MemoryRecoveryCodes> recovery;
    std::shared_ptr<push::MemoryPushStore> push;
};

// One function for the path, so that the file checked by store_files is the file open_stores
// loads.
std::filesystem::path bans_path(const ServeArgs& args) {
    return args.bans.value_or(beside_accounts(args.accounts, kBansFileName));
}

// Opens the stores that every start needs, each from its option's path or from its default name
// beside the accounts file. The first failure ends the start, and the stores opened so far are
// dropped with the local Stores. The website's stores are opened later, in build_site.
std::expected<Stores, IoError> open_stores(const ServeArgs& args, const WallClock& wall_clock) {
    Stores stores;
    auto accounts = MemoryAccounts::open(args.accounts);
    if (!accounts) {
        return std::unexpected(startup_error(accounts.error()));
    }
    stores.accounts = *accounts;
    write_stdout(fmt::format("{} accounts loaded from {}\n", stores.accounts->len(), args.accounts.string()));
    // The ledger has no option of its own and sits beside the accounts file in every case. It is
    // moved into the accounts, which hold it from here on, and this happens before any other store
    // is opened or any listener could ask for a new account.
    auto ledger = UserIdLedger::open(beside_accounts(args.accounts, kUserIdsFileName));
    if (!ledger) {
        return std::unexpected(startup_error(ledger.error()));
    }
    if (auto used = stores.accounts->use_ledger(std::move(*ledger)); !used) {
        return std::unexpected(startup_error(used.error().to_string()));
    }

    // The default must stay the same as in store_files. If the two differed, the check for
    // clashing paths would look at the wrong file and the saves of this one would be timed as
    // "other".
    const auto tokens_path = args.login_tokens.value_or(beside_accounts(args.accounts, kLoginTokensFileName));
    auto tokens = MemoryLoginTokens::open(tokens_path, wall_clock.unix_seconds());
    if (!tokens) {
        return std::unexpected(startup_error(tokens.error()));
    }
    stores.login_tokens = *tokens;
    write_stdout(fmt::format("{} login tokens loaded from {}\n", stores.login_tokens->len(), tokens_path.string()));

    // The file name is written out here and in store_files; change both together.
    const auto friends_path = args.friends.value_or(beside_accounts(args.accounts, "friends.txt"));
    auto friends = MemoryFriends::open(friends_path);
    if (!friends) {
        return std::unexpected(startup_error(friends.error()));
    }
    stores.friends = *friends;
    write_stdout(fmt::format("{} friend relations loaded from {}\n", stores.friends->len(), friends_path.string()));

    auto bans = MemoryBans::open(bans_path(args), wall_clock.unix_seconds());
    if (!bans) {
        return std::unexpected(startup_error(bans.error()));
    }
    stores.bans = *bans;
    write_stdout(fmt::format("{} bans loaded from {}\n", stores.bans->len(), bans_path(args).string()));
    return stores;
}

// Binds all three UDP ports before the first thread starts, so a port that is taken ends the start
// with no QoS thread running. The returned service is the one the threads use; the caller shares
// it with QoS over HTTP and with the probe counter.
std::expected<std::shared_ptr<qos::QosService>, IoError> start_qos(const ServeArgs& args, const OutputLock& output,
                                                                   Started& started) {
    auto service = std::make_shared<qos::QosService>(qos::QosConfig{args.handed_out()},
                                                     std::make_unique<SystemClock>(), std::make_unique<OsEntropy>());
    auto probes = bind_service("qos probes", Transport::Udp, args.bind, qos::kProbePort);
    if (!probes) {
        return std::unexpected(probes.error());
    }
    auto firewall_one = bind_service("qos firewall", Transport::Udp, args.bind, qos::kFirewallPortOne);
    if (!firewall_one) {
        return std::unexpected(firewall_one.error());
    }
    auto firewall_two = bind_service("qos firewall", Transport::Udp, args.bind, qos::kFirewallPortTwo);
    if (!firewall_two) {
        return std::unexpected(firewall_two.error());
    }
    write_stdout(fmt::format("qos listening udp/{}:{} and [{}, {}]\n", args.bind, qos::kProbePort,
                             qos::kFirewallPortOne, qos::kFirewallPortTwo));
    // The threads own their sockets from here on and share the service, which lives for as long as
    // one of them or the HTTP side holds it.
    started.threads.push_back(
        qos::spawn_probe_responder(std::move(*probes), service, prefixed_logger(output, "[qos] ")));
    started.threads.push_back(qos::spawn_firewall_listener(std::move(*firewall_one), service));
    started.threads.push_back(qos::spawn_firewall_listener(std::move(*firewall_two), service));
    return service;
}

// Starts the relay over the caller's game directory, which must be the one the lobby services get,
// since the relay would otherwise look at a directory in which no game is ever entered.
std::expected<std::shared_ptr<Relay>, IoError> start_relay(const ServeArgs& args,
                                                             std::shared_ptr<GameDirectory> games,
                                                             const OutputLock& output, Started& started) {
    auto relay = std::make_shared<Relay>(std::move(games), kRelayRateLimit, std::make_unique<SystemClock>());
    auto socket = bind_service("relay", Transport::Udp, args.bind, kRelayPort);
    if (!socket) {
        return std::unexpected(socket.error());
    }
    write_stdout(fmt::format("relay listening udp/{}:{}\n", args.bind, kRelayPort));
    // Stays empty without a dump path, and the relay then runs without a recording. The recording
    // is created after the port is bound, so a start that fails on a taken port has not made one.
    std::optional<RelayRecording> recording;
    if (args.relay_dump) {
        write_stdout(fmt::format("relay recording forwarded game traffic to {}\n", args.relay_dump->string()));
        auto created = RelayRecording::create(*args.relay_dump);
        if (!created) {
            return std::unexpected(created.error());
        }
        recording.emplace(std::move(*created));
    }
    started.threads.push_back(relay::spawn(std::move(*socket), relay, std::move(recording),
                                           prefixed_logger(output, "[relay] "), {}, started.metrics));
    return relay;
}

// Binds one TCP port and serves it in the clear. The steps run in this order so that a listener is
// counted, shown in the status and given a thread only once its port is bound.
std::expected<void, IoError> listen_plain(const ServeArgs& args, std::string name, std::uint16_t port,
                                          std::shared_ptr<StreamService> service, Started& started) {
    // The service is called "qos" in the metrics and the status. A bind error says "qos http"
    // instead, which keeps it apart from the UDP sockets "qos probes" and "qos firewall".
    auto listener = bind_service(name == "qos" ? "qos http" : name, Transport::Tcp, args.bind, port);
    if (!listener) {
        return std::unexpected(listener.error());
    }
    write_stdout(fmt::format("{} listening tcp/{}:{}\n", name, args.bind, port));
    auto limits = started.limits(name, kPlainMaxOpen, kPlainMaxPerAddress);
    started.add_listener(name, args.bind, port, limits);
    // name, limits and service are moved here, in their last use; a step that needs one of them
    // has to come before this call.
    started.threads.push_back(spawn_plain_listener(std::move(name), std::move(*listener), std::move(limits),
                                                   std::move(service)));
    return {};
}

// The three services that are reached either through plain listeners or through the tunnel's
// routes. They are built once in start_serving, before that choice is made, so neither path needs
// to know how they are put together.
struct LobbySideServices {
    std::shared_ptr<StreamService> redirector;
    std::shared_ptr<StreamService> lobby;
    std::shared_ptr<StreamService> qos_http;
};

// Starts the redirector, the lobby, QoS over HTTP and the buddy capture, in that order. When a
// later one fails, the threads of the earlier ones are already running; they stay in
// started.threads, whose destructor lets them go.
std::expected<void, IoError> start_plain_listeners(const ServeArgs& args, const OutputLock& output,
                                                   const LobbySideServices& services, Started& started) {
    if (auto r = listen_plain(args, "redirector", args.redirector_port, services.redirector, started); !r) {
        return r;
    }
    if (auto r = listen_plain(args, "lobby", args.lobby_port, services.lobby, started); !r) {
        return r;
    }
    if (auto r = listen_plain(args, "qos", qos::kQosHttpPort, services.qos_http, started); !r) {
        return r;
    }
    // The captures directory is made on this path alone, which is why files_a_start_may_create
    // notes it just for a start without TLS. Keep the two in step.
    auto captures = CaptureLog::create(args.captures, kCaptureLimits, output);
    if (!captures) {
        return std::unexpected(captures.error());
    }
    // spawn_tcp does its own binding and does not go through Started::limits, so this port is
    // neither in the listener count nor in the status. Its error is reworded below to read like
    // those of bind_service, with the kind kept.
    auto buddy = spawn_tcp(*captures, args.bind, kBuddyPort);
    if (!buddy) {
        return std::unexpected(
            IoError{buddy.error().kind, bind_failure("buddy capture", Transport::Tcp, args.bind, kBuddyPort, buddy.error())});
    }
    started.threads.push_back(std::move(*buddy));
    return {};
}

// The redirector, the lobby and QoS over HTTP behind the tunnel, nothing of them in the clear.
// Returns the certificate source, which the website shares.
std::expected<std::shared_ptr<ReloadingCertificate>, IoError> start_tunnel(const ServeArgs& args,
                                                                          const LobbySideServices& services,
                                                                          Started& started) {
    // Opened anew, since check_before_start dropped the one it tried. This one is used by the
    // tunnel's configuration and, through the return value, by the website, so both work from one
    // source. Needs args.tls to be set.
    auto certificate = ReloadingCertificate::open(args.tls->cert, args.tls->key);
    if (!certificate) {
        return std::unexpected(startup_error(certificate.error()));
    }
    // The port in each route is the one the service would have on a plain listener. None of them
    // is bound here: the tunnel listens on args.tls->port alone. The buddy port gets a NotServed
    // service, as the capture listener does not run with TLS.
    auto routes = build_tunnel_routes({
        {"redirector", args.redirector_port, services.redirector},
        {"lobby", args.lobby_port, services.lobby},
        {"qos http", qos::kQosHttpPort, services.qos_http},
        {"buddy", kBuddyPort, std::make_shared<NotServed>("buddy")},
    });
    if (!routes) {
        return std::unexpected(startup_error(routes.error()));
    }
    auto config = server_config(*certificate);
    if (!config) {
        return std::unexpected(startup_error(config.error()));
    }
    // Bound after the routes and the configuration have been built, so a mistake in either is
    // reported without the port having been taken.
    auto listener = bind_service("TLS tunnel", Transport::Tcp, args.bind, args.tls->port);
    if (!listener) {
        return std::unexpected(listener.error());
    }
    write_stdout(fmt::format("TLS tunnel listening tcp/{}:{} (redirector, lobby, qos http)\n", args.bind,
                             args.tls->port));
    auto limits = started.limits("tunnel", kTunnelMaxOpen, kTunnelMaxPerAddress);
    started.add_listener("tunnel", args.bind, args.tls->port, limits);
    started.threads.push_back(tunnel::spawn(std::move(*listener), std::move(*config), std::move(*routes), limits));
    return std::move(*certificate);
}

// Every state file this start-up will open, so that none can overwrite another's.
std::vector<StoreFile> store_files(const ServeArgs& args) {
    // The labels do double duty: watch_saves turns them into the store names of the metrics, so a
    // reworded label also changes the name its saves are counted under.
    std::vector<StoreFile> files = {
        {"accounts file", args.accounts},
        {"login-token file", args.login_tokens.value_or(beside_accounts(args.accounts, kLoginTokensFileName))},
        {"friends file", args.friends.value_or(beside_accounts(args.accounts, "friends.txt"))},
        {"bans file", bans_path(args)},
        {"user-ID file", beside_accounts(args.accounts, kUserIdsFileName)},
    };
    // Without a website these files are not opened, so they are left out and cannot clash with the
    // others.
    if (args.web) {
        const WebArgs& web = *args.web;
        files.push_back({"web sessions file", web.web_sessions.value_or(beside_accounts(args.accounts, kWebSessionsFileName))});
        files.push_back({"push subscriptions file",
                         web.push_subscriptions.value_or(beside_accounts(args.accounts, push::kPushSubscriptionsFileName))});
        files.push_back({"VAPID key file", web.vapid_key.value_or(beside_accounts(args.accounts, push::kVapidKeyFileName))});
        files.push_back({"recovery-code file", beside_accounts(args.accounts, "recovery-codes.txt")});
    }
    return files;
}

// The website's stores and the site over them and the lobby's shared services.
std::expected<std::shared_ptr<web::Site>, IoError> build_site(const ServeArgs& args, Stores& stores,
                                                              const LobbyServices& lobby,
                                                              const std::shared_ptr<SystemWallClock>& wall_clock,
                                                              push::PushFeature push,
                                                              std::shared_ptr<const ServerStatus> status,
                                                              std::shared_ptr<Metrics> metrics) {
    // Needs args.web to be set; start_serving calls this function inside that test.
    const WebArgs& web = *args.web;
    const auto sessions_path = web.web_sessions.value_or(beside_accounts(args.accounts, kWebSessionsFileName));
    auto sessions = MemoryLoginTokens::open(sessions_path, wall_clock->unix_seconds());
    if (!sessions) {
        return std::unexpected(startup_error(sessions.error()));
    }
    (*sessions)->set_lifetime(MemoryLoginTokens::kSessionLifetime);
    (*sessions)->set_per_user_limit(MemoryLoginTokens::kSessionsPerUser);
    write_stdout(fmt::format("{} web sessions loaded from {}\n", (*sessions)->len(), sessions_path.string()));

    web::SiteServices services;
    const auto codes_path = beside_accounts(args.accounts, "recovery-codes.txt");
    auto codes = MemoryRecoveryCodes::open(codes_path);
    if (!codes) {
        return std::unexpected(startup_error(codes.error()));
    }
    write_stdout(fmt::format("{} recovery codes loaded from {}\n", (*codes)->len(), codes_path.string()));
    // Written back to the caller's Stores so that the later steps find them: the check of stored
    // users, the ending of banned players' sessions and the control socket. The removal list below
    // copies them too, so these assignments have to come before it.
    stores.web_sessions = *sessions;
    stores.recovery = *codes;
    // The notifications pages see the store through its interface; the operator's commands
    // need the whole of it.
    stores.push = push.store ? std::dynamic_pointer_cast<push::MemoryPushStore>(push.store) : nullptr;
    services.bans = stores.bans;
    services.recovery = *codes;
    services.accounts = stores.accounts;
    services.sessions = *sessions;
    services.login_tokens = stores.login_tokens;
    // By now start_serving has replaced this friend service with the one the push notifier
    // observes, so the site and the lobby share that one.
    services.friends = lobby.friends;
    services.login_guard = lobby.login_guard;
    services.signup_limit = lobby.signup_limit;
    // The site's own throttle, beside the login guard it shares with the lobby. Its lock-outs
    // appear under the same metric as the guard's, told apart by the label "web".
    services.web_throttle = std::make_shared<LoginThrottle>(kWebThrottle, std::make_unique<SystemClock>());
    metrics->add_pulled_counter("valdrome_throttle_lockouts_total", "Log-in lock-outs, by the key that was locked.",
                                {{"throttle", "web"}},
                                [throttle = services.web_throttle] { return static_cast<double>(throttle->lockouts()); });
    services.wall_clock = wall_clock;
    services.clock = std::make_shared<SystemClock>();
    // push and metrics are moved from here on. stores.push was read from the first and the counter
    // added to the second above; moving either of them earlier would leave those lines with an
    // emptied object.
    services.push = std::move(push);
    services.status = std::move(status);
    services.metrics = std::move(metrics);
    // Holds shared pointers to every store a player can have records in. The callback captures the
    // list by value, so it stays usable after this function has returned, for as long as the site
    // keeps it. A new store with records by player belongs in here as well.
    const AccountRemovalStores removal{stores.accounts, stores.login_tokens, stores.friends, stores.bans,
                                       lobby.friends, lobby.online, stores.web_sessions, stores.recovery,
                                       stores.push};
    services.remove_account = [removal](UserId owner, std::uint64_t now) {
        return remove_account_everywhere(removal, owner, now);
    };
    auto site = web::Site::create(web.origin, std::move(services), std::make_unique<OsEntropy>());
    if (!site) {
        return std::unexpected(startup_error(site.error()));
    }
    return *site;
}

// The HTTPS website and, unless its port is 0, the plain-HTTP redirect and ACME port.
std::expected<void, IoError> start_website(const ServeArgs& args, const std::shared_ptr<web::Site>& site,
                                           std::shared_ptr<ReloadingCertificate> certificate,
                                           const OutputLock& output, Started& started) {
    // Needs args.web to be set and a certificate from start_tunnel, so the website is started with
    // TLS alone.
    const WebArgs& web = *args.web;
    auto config = web_server_config(std::move(certificate));
    if (!config) {
        return std::unexpected(startup_error(config.error()));
    }
    auto listener = bind_service("website", Transport::Tcp, args.bind, web.web_port);
    if (!listener) {
        return std::unexpected(listener.error());
    }
    write_stdout(fmt::format("website {} listening tcp/{}:{} (HTTPS)\n", site->origin(), args.bind, web.web_port));
    auto web_limits = started.limits("web", kWebMaxOpen, kWebMaxPerAddress);
    started.add_listener("web", args.bind, web.web_port, web_limits);
    started.threads.push_back(spawn_tls_listener("web", std::move(*listener), web_limits, std::move(*config),
                                                 std::make_shared<web::WebService>(site, prefixed_logger(output, ""))));
    // The HTTPS listener is already up here. Port 0 means no redirect listener and is not passed
    // on to bind, which would take it as a request for any free port.
    if (web.redirect_port == 0) {
        return {};
    }
    // The challenge directory defaults to "acme" beside the accounts file. It is named in the
    // start-up line below, so an operator can see where challenge files are looked for.
    const auto webroot = web.acme_webroot.value_or(beside_accounts(args.accounts, "acme"));
    auto redirect = bind_service("website redirect", Transport::Tcp, args.bind, web.redirect_port);
    if (!redirect) {
        return std::unexpected(redirect.error());
    }
    write_stdout(fmt::format("website redirect listening tcp/{}:{} (HTTP to HTTPS, ACME challenges from {})\n",
                             args.bind, web.redirect_port, webroot.string()));
    // A second set of limits under its own name, so a crowd on the redirect port uses up none of
    // the connections of the HTTPS listener.
    auto redirect_limits = started.limits("http", kWebMaxOpen, kWebMaxPerAddress);
    started.add_listener("http", args.bind, web.redirect_port, redirect_limits);
    started.threads.push_back(spawn_plain_listener(
        "http", std::move(*redirect), redirect_limits,
        std::make_shared<web::RedirectService>(site->origin(), webroot, prefixed_logger(output, ""))));
    return {};
}

// What the options name that no file or port shows: the certificate pair and the origin. Checked
// before any file is created or any port bound.
std::expected<void, IoError> check_before_start(const ServeArgs& args) {
    if (args.web) {
        // The parsed host is not kept; this call is there for its error, which is reported with
        // the option's name in front.
        if (auto host = web::Site::origin_host(args.web->origin); !host) {
            return std::unexpected(startup_error(fmt::format("--web-origin {}: {}", args.web->origin, host.error())));
        }
    }
    if (args.tls) {
        // Opens the pair just to see that it loads and then drops it. start_tunnel opens it again
        // much later, when the QoS and relay ports are bound and the stores loaded, which would be
        // a late point to learn of a wrong path.
        if (auto certificate = ReloadingCertificate::open(args.tls->cert, args.tls->key); !certificate) {
            return std::unexpected(startup_error(certificate.error()));
        }
    }
    return {};
}

// The files and directories that start-up itself may create, so that a start that fails can
// take them away again. The stores create nothing until their first change.
NewFiles files_a_start_may_create(const ServeArgs& args) {
    // Each entry follows the condition under which start-up makes that file, and the same default
    // path. When a step of start-up begins to create another file, it has to be noted here as
    // well, or a failed start will leave it behind.
    NewFiles files;
    if (!args.tls) {
        files.note(args.captures);
    }
    if (args.relay_dump) {
        files.note(*args.relay_dump);
    }
    if (args.web) {
        files.note(args.web->vapid_key.value_or(beside_accounts(args.accounts, push::kVapidKeyFileName)));
    }
    // The lock file and the user-ID file are noted without a condition, since every start may make
    // them.
    files.note(state_lock_path(args.accounts));
    files.note(beside_accounts(args.accounts, kUserIdsFileName));
    return files;
}

// Times every save of this start's state files under the store's name.
void watch_saves(const ServeArgs& args, const std::shared_ptr<Metrics>& metrics) {
    // Builds a list of path and metric name. "login-token file" loses its last five characters, "
    // file", and then has its dash replaced, which gives "login_token"; "web sessions file"
    // becomes "web_sessions". Capital letters stay, so "VAPID key file" becomes "VAPID_key".
    std::vector<std::pair<std::filesystem::path, std::string>> names;
    for (const StoreFile& file : store_files(args)) {
        std::string name = file.store;
        if (name.ends_with(" file")) {
            name.resize(name.size() - 5);
        }
        std::ranges::replace_if(name, [](char c) { return c == ' ' || c == '-'; }, '_');
        names.emplace_back(file.path, std::move(name));
    }
    // The observer runs on whichever thread saved, several at a time if need be, as SaveWatch
    // calls it without its lock. The captured list is not changed after this, so reading it needs
    // no lock here.
    process_saves().set_observer([metrics, names = std::move(names)](const std::filesystem::path& path, Duration took,
                                                          bool succeeded) {
        // Paths are compared as they were given, without being resolved, so a store must save
        // under the same spelling that store_files lists. A file that is not in the list is
        // counted as "other".
        const auto found = std::ranges::find(names, path, &std::pair<std::filesystem::path, std::string>::first);
        metrics->store_save(found == names.end() ? "other" : std::string_view(found->second), took, succeeded);
    });
}

// Players online and games open, for /status.json, the home page and the metrics; and the
// login guard's lock-outs.
std::shared_ptr<const ServerStatus> serve_status(const LobbyServices& lobby, const std::shared_ptr<Metrics>& metrics) {
    // The two callbacks hold shared pointers and count when they are called, so the status follows
    // the players and games as they come and go instead of keeping the figures of start-up.
    auto status = std::make_shared<const ServerStatus>(
        [mailboxes = lobby.mailboxes] { return mailboxes->users(); }, [games = lobby.games] { return games->count(); },
        std::make_shared<SystemClock>());
    metrics->set_status(status);
    // The pointer is copied for the two callbacks below. The guard counts lock-outs by address and
    // by account, and each becomes one series of the same metric; build_site adds the third, for
    // the website's throttle.
    const auto guard = lobby.login_guard;
    metrics->add_pulled_counter("valdrome_throttle_lockouts_total", "Log-in lock-outs, by the key that was locked.",
                                {{"throttle", "address"}}, [guard] { return static_cast<double>(guard->address_lockouts()); });
    metrics->add_pulled_counter("valdrome_throttle_lockouts_total", "Log-in lock-outs, by the key that was locked.",
                                {{"throttle", "account"}}, [guard] { return static_cast<double>(guard->account_lockouts()); });
    return status;
}

// With --metrics: GET /metrics on a plain listener of its own.
std::expected<void, IoError> start_metrics(const ServeArgs& args, const OutputLock& output, Started& started) {
    if (!args.metrics) {
        return {};
    }
    // A warning and no refusal: the listener starts on that address all the same.
    if (!args.metrics->ip.is_loopback()) {
        print_warning(fmt::format("--metrics {}: whoever reaches it can read the server's figures", *args.metrics));
    }
    auto listener = bind_service("metrics", Transport::Tcp, args.metrics->ip, args.metrics->port);
    if (!listener) {
        return std::unexpected(listener.error());
    }
    write_stdout(fmt::format("metrics listening tcp/{} (GET /metrics)\n", *args.metrics));
    // Captures the metrics pointer, not started, so the service does not depend on how long that
    // object lives.
    auto service = std::make_shared<web::MetricsService>([metrics = started.metrics] { return metrics->exposition(); },
                                                         prefixed_logger(output, ""));
    // limits() is called here, after the bind has succeeded, so a metrics port that is taken is
    // not counted as a listener. The listener is not put on the operator's status list.
    started.threads.push_back(spawn_plain_listener(
        "metrics", std::move(*listener), started.limits("metrics", kMetricsMaxOpen, kMetricsMaxPerAddress),
        std::move(service)));
    return {};
}

// One thread and one descriptor per connection, with 1024 connections a listener: the usual
// soft limit of 1024 open files would run out long before the listeners' own limits apply.
void raise_open_file_limit() {
    // A process may raise its soft limit as far as its hard limit without special rights. If
    // either call fails the start goes on under the old limit, since fewer connections are better
    // than no server.
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

// The lobby's shared handles: the stores, the limits, the friend service and the game side.
LobbyServices assemble_lobby_services(const Stores& stores, const std::shared_ptr<SystemWallClock>& wall_clock,
                                      const std::shared_ptr<GameDirectory>& games,
                                      const std::shared_ptr<Relay>& relay, const IpAddress& handed_out,
                                      const std::shared_ptr<OnlinePlayers>& online) {
    // The friend service and the lobby sessions must have the same mailboxes, and serve_status
    // counts the players from them. The pointer is therefore copied into the friend service first
    // and moved into the services afterwards.
    auto mailboxes = std::make_shared<Mailboxes>();
    LobbyServices services;
    // The news refers to this server's QoS HTTP port at the address handed out to clients, not the
    // one it binds, which clients may be unable to reach.
    services.news = PublishedNews{wall_clock->unix_seconds(), handed_out, qos::kQosHttpPort};
    services.accounts = stores.accounts;
    // The login guard and the sign-up limit are made once here, and build_site passes the same two
    // to the website. Attempts in the game and on the site therefore count together, and going
    // from one to the other gives nobody a second allowance.
    services.login_guard =
        std::make_shared<LoginGuard>(kAddressThrottle, kAccountThrottle, std::make_unique<SystemClock>());
    services.signup_limit =
        SignupLimit::create(kSignupsPerAddress, kSignupsTotal, kSignupWindow, std::make_unique<SystemClock>());
    services.login_tokens = stores.login_tokens;
    services.wall_clock = wall_clock;
    services.friends = std::make_shared<const FriendService>(stores.accounts, stores.friends,
                                                             std::make_shared<FriendActivity>(), mailboxes);
    services.settings = std::make_shared<MemorySettings>();
    services.games = games;
    services.mailboxes = std::move(mailboxes);
    services.relay = relay;
    services.game_host = GameHost{UserId{kGameHostUserId}, handed_out};
    services.buddy_address = handed_out;
    services.buddy_port = kBuddyPort;
    services.bans = stores.bans;
    services.online = online;
    return services;
}

// The socket is on unless it is turned off: no option gives the default name beside the accounts
// file, the exact word "none" gives no socket, and other text is taken as a path. A socket file
// really called none can be had as "./none".
std::optional<std::filesystem::path> control_socket_path(const ServeArgs& args) {
    if (args.control_socket && args.control_socket->native() == "none") {
        return std::nullopt;
    }
    return args.control_socket.value_or(beside_accounts(args.accounts, kControlSocketName));
}

// Every store but the accounts, as the start-up check of user IDs sees them.
std::vector<UserRecords> user_records(const Stores& stores) {
    // Each record pairs a store's path with one function that lists its users and one that removes
    // a user. This lets check_user_records treat stores of different types alike.
    std::vector<UserRecords> records;
    // Skips a store that is null, as the website's are without a website. The functions capture
    // the shared pointer by value, so a record keeps its store alive.
    auto add = [&records](const auto& store, auto remove) {
        if (store) {
            records.push_back({store->path().string(), [store] { return store->users(); },
                               [store, remove](UserId user) { return remove(*store, user); }});
        }
    };
    // Used for the login tokens and the web sessions, which are two stores of the same type. Like
    // the functions below, it turns the store's own error into text, the one form the records
    // share.
    auto revoke = [](MemoryLoginTokens& tokens, UserId user) -> std::expected<void, std::string> {
        if (auto revoked = tokens.revoke_user(user); !revoked) {
            return std::unexpected(revoked.error().to_string());
        }
        return {};
    };
    add(stores.login_tokens, revoke);
    add(stores.friends, [](MemoryFriends& friends, UserId user) -> std::expected<void, std::string> {
        if (auto removed = friends.remove_user(user); !removed) {
            return std::unexpected(removed.error().to_string());
        }
        return {};
    });
    // Removing a user from this store means lifting the ban.
    add(stores.bans, [](MemoryBans& bans, UserId user) -> std::expected<void, std::string> {
        if (auto removed = bans.unban(user); !removed) {
            return std::unexpected(removed.error().to_string());
        }
        return {};
    });
    add(stores.web_sessions, revoke);
    add(stores.recovery, [](MemoryRecoveryCodes& codes, UserId user) -> std::expected<void, std::string> {
        if (auto removed = codes.remove(user); !removed) {
            return std::unexpected(removed.error().to_string());
        }
        return {};
    });
    add(stores.push, [](push::MemoryPushStore& push, UserId user) -> std::expected<void, std::string> {
        if (auto removed = push.remove_user(user); !removed) {
            return std::unexpected(removed.error().to_string());
        }
        return {};
    });
    return records;
}

// Has to run after build_site, since the website's stores are null until then and would be passed
// over without a word. A failed check ends the start; events and warnings in its report are
// printed and the start goes on.
std::expected<void, IoError> check_stored_users(const Stores& stores) {
    const auto records = user_records(stores);
    auto report = check_user_records(*stores.accounts, records);
    if (!report) {
        return std::unexpected(startup_error(report.error()));
    }
    for (const auto& event : report->events) {
        write_stdout(event + "\n");
    }
    for (const auto& warning : report->warnings) {
        print_warning(warning);
    }
    return {};
}

// A ban ends the player's login tokens and web sessions as it is made, after its own file is
// written; a crash (or a file that would not take the removal) in between would leave them to
// work again once the ban is lifted or runs out. Start-up ends what is left of them.
void end_sessions_of_banned(const Stores& stores, std::uint64_t now) {
    // A failed removal gives a warning and does not end the start, and the web sessions are still
    // tried after the login tokens have failed. It runs before the lobby and the website listen,
    // so no old token or session of a banned player can be used before this pass.
    for (const Ban& ban : stores.bans->list(now)) {
        if (auto revoked = stores.login_tokens->revoke_user(ban.user); !revoked) {
            print_warning(fmt::format("the login tokens of banned user {} stay for now: {}", ban.user,
                                      revoked.error().to_string()));
        }
        if (!stores.web_sessions) {
            continue;
        }
        if (auto revoked = stores.web_sessions->revoke_user(ban.user); !revoked) {
            print_warning(fmt::format("the web sessions of banned user {} stay for now: {}", ban.user,
                                      revoked.error().to_string()));
        }
    }
}

// Serves the socket that start_serving opened early on. Called after the last listener, because
// the listener list is copied into the services here and has to be complete.
void start_control(std::optional<ControlSocket> socket, const Stores& stores, const LobbyServices& lobby,
                   const std::shared_ptr<SystemWallClock>& wall_clock, std::uint64_t started_at, Started& started) {
    if (!socket) {
        return;
    }
    AdminServices services;
    services.accounts = stores.accounts;
    services.login_tokens = stores.login_tokens;
    services.friends = stores.friends;
    services.friend_service = lobby.friends;
    services.bans = stores.bans;
    services.online = lobby.online;
    services.games = lobby.games;
    services.wall_clock = wall_clock;
    services.web_sessions = stores.web_sessions;
    services.recovery = stores.recovery;
    services.push = stores.push;
    services.listeners = started.listener_status;
    services.started_at = started_at;
    services.version = std::string(program_version());
    // The activity counts are the metrics' windows and totals.
    services.add_status = [metrics = started.metrics](nlohmann::json& answer) {
        // One snapshot for the whole answer, so that the figures in it belong to the same moment.
        const MetricsSnapshot figures = metrics->snapshot();
        answer["relay_forwarded_last_minute"] = figures.relay_forwarded_last_minute;
        answer["relay_dropped_last_minute"] = figures.relay_dropped_last_minute;
        answer["signups_last_hour"] = figures.signups_last_hour;
        answer["logins_last_hour"] = figures.logins_last_hour;
        answer["push_delivered"] = figures.push_delivered;
        answer["push_failed"] = figures.push_failed;
    };
    services.security = [](std::string_view line) { write_stderr(fmt::format("{}\n", line)); };
    // Shared with the handler below, which keeps the service alive for as long as the listener
    // thread holds the handler.
    auto admin = std::make_shared<AdminService>(std::move(services), std::make_unique<OsEntropy>());
    started.threads.push_back(spawn_control_listener(
        std::move(*socket), [admin](std::string_view line, const ControlPeer& peer) { return admin->handle_line(line, peer); },
        [](std::string_view line) { write_stderr(fmt::format("{}\n", line)); }));
}

// Every start-up step up to the last listener.
std::expected<void, IoError> start_serving(const ServeArgs& args, Started& started) {
    if (args.bind.bytes[0] != 127) {
        print_warning(fmt::format("listening on {} accepts connections from the network", args.bind));
    }
    // The address clients are told to connect to, which can differ from the one bound. Listeners
    // use args.bind, while the redirector, the news, the QoS service and the game host use this
    // one.
    const IpAddress handed_out = args.handed_out();
    if (handed_out != args.bind) {
        write_stdout(fmt::format("handing out {} as the server's address\n", handed_out));
    }
    // One lock for all the loggers made below, so that lines from different threads do not run
    // into each other.
    const OutputLock output = make_output_lock();
    raise_open_file_limit();

    // Comes before any store is opened: two stores on one path would each write their own contents
    // over the other's.
    if (auto distinct = check_store_files(store_files(args)); !distinct) {
        return std::unexpected(startup_error(distinct.error()));
    }
    if (auto checked = check_before_start(args); !checked) {
        return checked;
    }
    // Set before the stores are opened, so that a save made during start-up, such as one by the
    // check of stored users, is timed as well.
    watch_saves(args, started.metrics);
    for (const auto& warning : state_permission_warnings(store_files(args))) {
        print_warning(warning);
    }
    // Held until the process ends, however it ends: one server to a set of files.
    auto lock = StateLock::acquire(state_lock_path(args.accounts));
    if (!lock) {
        return std::unexpected(startup_error(lock.error().to_string()));
    }
    // Moved into started, which outlives this function; a lock kept in a local would be given up
    // when start-up returns, with the server still running.
    started.state_lock.emplace(std::move(*lock));
    std::optional<ControlSocket> control;
    // Opened with the state lock already held, so a second server on the same files has ended at
    // the lock before it gets to the socket.
    if (auto path = control_socket_path(args)) {
        auto opened = ControlSocket::open(*path);
        if (!opened) {
            return std::unexpected(startup_error(opened.error()));
        }
        // Connections wait in the backlog until start-up is done and the socket is served.
        write_stdout(fmt::format("control socket listening on {} (valdrome-server admin)\n", opened->path().string()));
        control.emplace(std::move(*opened));
    }
    const auto wall_clock = std::make_shared<SystemWallClock>();
    // The start time the control socket reports. Taken before the stores load, so the time they
    // need counts as time running.
    const std::uint64_t started_at = wall_clock->unix_seconds();
    auto stores = open_stores(args, *wall_clock);
    if (!stores) {
        return std::unexpected(stores.error());
    }
    // Created before the first port is bound, so a news file that cannot be used ends the start
    // early. Its page is served by QoS over HTTP below.
    auto news = News::create(args.news);
    if (!news) {
        return std::unexpected(startup_error(fmt::format("--news: {}", news.error())));
    }

    auto qos_service = start_qos(args, output, started);
    if (!qos_service) {
        return std::unexpected(qos_service.error());
    }
    const bool tls = args.tls.has_value();
    auto qos_http = std::make_shared<qos::QosHttpService>(*qos_service, std::optional<std::string>(news->page()),
                                                          prefixed_logger(output, "[qos] "), !tls);
    started.metrics->add_pulled_counter("valdrome_qos_probes_answered_total", "QoS probes answered.", {},
                                        [qos = *qos_service] { return static_cast<double>(qos->probes_answered()); });

    // One directory for the relay, the lobby, the status and the control socket. A second one
    // would leave the relay without the games the lobby opens.
    auto games = std::make_shared<GameDirectory>();
    auto relay = start_relay(args, games, output, started);
    if (!relay) {
        return std::unexpected(relay.error());
    }

    // Built before the website, which takes its friend service, login guard, sign-up limit and
    // online players from here.
    LobbyServices lobby_services =
        assemble_lobby_services(*stores, wall_clock, games, *relay, handed_out, OnlinePlayers::create());
    lobby_services.metrics = started.metrics;
    const auto status = serve_status(lobby_services, started.metrics);
    std::shared_ptr<web::Site> site;
    // The order inside matters. Push starts first, its notifier is then joined to the friend
    // service, and only after that does build_site copy that service. The other way round, the
    // site would keep a friend service that tells the notifier nothing.
    if (args.web) {
        auto push = push::start_push(args.accounts, *args.web, wall_clock, output, started.metrics);
        if (!push) {
            return std::unexpected(push.error());
        }
        // Registered with the stop at once, so that a later step cannot return between the start
        // of the notifier and its registration.
        started.stop.add_notifier(push->notifier);
        // Every sign-in from now on reaches the notifier, which tells the player's friends.
        lobby_services.friends =
            std::make_shared<const FriendService>(lobby_services.friends->with_observer(push->notifier));
        auto built = build_site(args, *stores, lobby_services, wall_clock, std::move(*push), status, started.metrics);
        if (!built) {
            return std::unexpected(built.error());
        }
        site = std::move(*built);
    }
    // Both this and the next step need the stores complete, and both are done while no lobby or
    // website listener is up to change them.
    if (auto checked = check_stored_users(*stores); !checked) {
        return checked;
    }
    end_sessions_of_banned(*stores, wall_clock->unix_seconds());
    // A copy for the control socket, because lobby_services is moved into the session factory
    // below. Taken after the friend service was replaced, so administration works with the
    // observed one too.
    const LobbyServices admin_view = lobby_services;

    std::shared_ptr<LobbyLog> lobby_log;
    // Picked once and shared by the redirector and the lobby, so both report in the same manner.
    if (tls) {
        lobby_log = std::make_shared<EventLog>(output);
    } else {
        lobby_log = std::make_shared<PacketDump>(output);
    }
    LobbySideServices services;
    services.redirector = std::make_shared<LobbyStreamService>(
        "redirector", kLobbyConnectionTiming, redirector_factory(handed_out, args.lobby_port), lobby_log);
    services.lobby = std::make_shared<LobbyStreamService>(
        "lobby", kLobbyConnectionTiming, lobby_session_factory(std::move(lobby_services)), lobby_log);
    services.qos_http = qos_http;
    // With a website the site itself has the status, passed in through build_site. Without one,
    // QoS over HTTP serves it instead.
    if (!site) {
        qos_http->serve_status(status);
    }

    // Either the plain listeners or the tunnel, never both. The website hangs on the tunnel branch
    // because it uses the certificate that start_tunnel returns.
    if (!tls) {
        if (auto plain = start_plain_listeners(args, output, services, started); !plain) {
            return plain;
        }
    } else {
        auto certificate = start_tunnel(args, services, started);
        if (!certificate) {
            return std::unexpected(certificate.error());
        }
        if (site) {
            if (auto website = start_website(args, site, *certificate, output, started); !website) {
                return website;
            }
        }
    }
    if (auto metrics = start_metrics(args, output, started); !metrics) {
        return metrics;
    }
    // Last: a start that fails before here takes the socket away again.
    start_control(std::move(control), *stores, admin_view, wall_clock, started_at, started);
    return {};
}

}  // namespace

std::expected<void, IoError> run_serve(ServeArgs args) {
    // Before any thread starts, so that every thread inherits the mask and only the stop takes
    // these signals.
    block_stop_signals();
    // Taken before start_serving runs, while the files it may create are not there yet; noted
    // afterwards, a new file could not be told from one that had been there before.
    const NewFiles new_files = files_a_start_may_create(args);
    Started started;
    // On failure the new files go first and started is destroyed on return, so the state lock is
    // still held while they are removed. Threads that had begun are then detached, and the caller
    // gets the error to report.
    if (auto up = start_serving(args, started); !up) {
        new_files.remove_new();
        return up;
    }
    // Printed once every bind has succeeded, so a script that waits for this line can connect
    // straight away.
    write_stdout(fmt::format("ready: {} listeners up, valdrome-server {}\n", started.listeners, program_version()));
    // Tells the service manager that start-up is complete. If that fails the server has still
    // started, so it gives a warning and runs on.
    if (auto warning = notify_service_manager("READY=1")) {
        print_warning(*warning);
    }
    started.stop.wait_and_stop();
}
