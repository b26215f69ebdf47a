/*
 * Ends the serving process in stages that share one deadline, fixed when the first stop signal is
 * taken. Signals are collected with sigwait rather than by handlers, so they must already be
 * blocked in every thread. The waiting thread stops the listeners, closes the notifiers, then
 * spends the time left on connections, pushes and saves, in that order. Meanwhile a detached
 * thread waits for a second signal. Listeners and notifiers must be registered before the wait
 * begins, since their lists have no lock.
 */
#include "stop.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "console.hpp"
#include "push/notifier.hpp"
#include "readiness.hpp"
#include "save_watch.hpp"

namespace {

// Blocking and waiting share this one set, since sigwait needs the signals it waits for to be
// blocked.
sigset_t stop_signals() {
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, SIGTERM);
    ::sigaddset(&set, SIGINT);
    ::sigaddset(&set, SIGHUP);
    return set;
}

std::string_view signal_name(int signal) {
    switch (signal) {
        case SIGTERM: return "SIGTERM";
        case SIGINT: return "SIGINT";
        case SIGHUP: return "SIGHUP";
    }
    return "a signal";
}

void say_sighup_once() {
    // A plain flag is enough: the second-signal thread starts only after the main thread's own
    // wait has returned.
    static bool said = false;
    if (!said) {
        said = true;
        write_stdout("SIGHUP changes nothing: the certificate files are reread when they change; "
                     "SIGTERM stops the server\n");
    }
}

// The next SIGTERM or SIGINT; SIGHUP is passed over.
int wait_for_stop_signal() {
    const sigset_t set = stop_signals();
    for (;;) {
        int signal = 0;
        if (::sigwait(&set, &signal) != 0) {
            continue;
        }
        if (signal == SIGHUP) {
            say_sighup_once();
            continue;
        }
        return signal;
    }
}

// A second signal during the stop ends the process at once, by that signal.
void end_on_second_signal() {
    std::thread([] {
        const int signal = wait_for_stop_signal();
        ::signal(signal, SIG_DFL);
        // The signal is still blocked here, as inherited from the starting thread, and raising it
        // would only leave it pending; so the default action is restored and the block lifted
        // first.
        sigset_t only;
        ::sigemptyset(&only);
        ::sigaddset(&only, signal);
        ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        ::raise(signal);
        ::_exit(128 + signal);  // should the signal not end it
    }).detach();
}

}  // namespace

void block_stop_signals() {
    const sigset_t set = stop_signals();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ServeStop::add_listener(const ListenerLimits& limits) { listeners_.push_back(limits); }

void ServeStop::add_notifier(std::shared_ptr<push::FriendNotifier> notifier) {
    notifiers_.push_back(std::move(notifier));
}

std::size_t ServeStop::open_connections() const {
    std::size_t open = 0;
    for (const auto& listener : listeners_) {
        open += listener.connections->open();
    }
    return open;
}

void ServeStop::wait_for_connections(Instant until) const {
    // Polls every 10 ms; with no connections, or a deadline already past, it returns without
    // sleeping.
    while (open_connections() > 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void ServeStop::wait_and_stop() {
    const int signal = wait_for_stop_signal();
    const Instant began = std::chrono::steady_clock::now();
    const Instant until = began + kStopTime;
    // Started once the first signal is consumed, so that its wait takes the next one.
    end_on_second_signal();
    write_stdout(fmt::format("stopping on {}: no new connections; ending {} open connections\n",
                             signal_name(signal), open_connections()));
    if (auto warning = notify_service_manager("STOPPING=1")) {
        print_warning(*warning);
    }
    for (const auto& listener : listeners_) {
        listener.stop->stop();
    }
    for (const auto& notifier : notifiers_) {
        notifier->close();
    }
    wait_for_connections(until);
    for (const auto& notifier : notifiers_) {
        // If the connections took 3 s, 2 s are left for all notifiers together; past the deadline
        // this is negative and is raised to 0.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        (void)notifier->wait_idle(std::max(left, std::chrono::milliseconds(0)));
    }
    const bool saved = process_saves().hold(std::max(until - std::chrono::steady_clock::now(), Duration::zero()));
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const std::size_t open = open_connections();
    if (open == 0 && saved) {
        write_stdout(fmt::format("stopped in {:.1f} s\n", took));
    } else {
        write_stdout(fmt::format("stopped in {:.1f} s with {} connections and {} store saves still running\n", took,
                                 open, process_saves().in_flight()));
    }
    // Detached threads still run (the UDP services, connections that would not end): the
    // process ends here rather than through exit handlers that would pull libraries away from
    // under them.
    ::_exit(0);
}
