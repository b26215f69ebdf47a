#include "serve.hpp"

#include <thread>
#include <vector>

#include "capture.hpp"
#include "console.hpp"

namespace {

inline constexpr std::uint16_t kBuddyPort = 13505;

// Everything start-up has started; joined at the end, which in practice never comes.
struct Started {
    std::vector<std::thread> threads;

    void join_all() {
        for (auto& thread : threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }
};

std::expected<void, IoError> start_plain_services(const ServeArgs& args, const OutputLock& output,
                                                  Started& started) {
    auto captures = CaptureLog::create(args.captures, kCaptureLimits, output);
    if (!captures) {
        return std::unexpected(captures.error());
    }
    auto buddy = spawn_tcp(*captures, args.bind, kBuddyPort);
    if (!buddy) {
        return std::unexpected(buddy.error());
    }
    started.threads.push_back(std::move(*buddy));
    return {};
}

}  // namespace

std::expected<void, IoError> run_serve(ServeArgs args) {
    if (args.bind.bytes[0] != 127) {
        print_warning(fmt::format("listening on {} accepts connections from the network", args.bind));
    }
    const IpAddress handed_out = args.handed_out();
    if (handed_out != args.bind) {
        write_stdout(fmt::format("handing out {} as the server's address\n", handed_out));
    }
    const OutputLock output = make_output_lock();

    if (args.tls) {
        return std::unexpected(IoError{IoKind::Other, "the TLS tunnel is not available in this build"});
    }

    Started started;
    if (auto plain = start_plain_services(args, output, started); !plain) {
        return plain;
    }
    started.join_all();
    return {};
}
