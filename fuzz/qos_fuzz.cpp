// The QoS service as a client sees it: a script of HTTP requests (which issue requests, with the
// ID and secret taken from the input, and ask for firewall verdicts), UDP probes and firewall
// probes from a handful of addresses, the clock moving on, and the query and request-line
// helpers on their own. Replies must keep their fixed sizes and the tables their bounds.
//
// Each step is one byte naming the operation, then its operands (see below).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "clock.hpp"
#include "fuzz_support.hpp"
#include "net.hpp"
#include "qos/qos_http.hpp"
#include "qos/qos_service.hpp"
#include "random.hpp"

namespace {

SocketAddress source_of(fuzz::Reader& input) {
    static const IpAddress kClients[] = {
        IpAddress::v4(0x7F000001),  // 127.0.0.1
        IpAddress::v4(0x0A000002),  // 10.0.0.2
        IpAddress::v4(0xC0000207),  // 192.0.2.7
        *IpAddress::parse("::1"),
    };
    const IpAddress& ip = kClients[input.byte() % std::size(kClients)];
    return SocketAddress{ip, input.u16()};
}

void http_request(fuzz::Reader& input, const qos::QosHttpService& http, const FakeEntropy& entropy) {
    // The entropy of a possible issue comes first, so that inputs can name their ID and secret.
    entropy.queue(input.bytes(8));
    const SocketAddress client = source_of(input);
    const auto head = input.bytes(input.u16());
    auto parsed = qos::parse_request(head);
    if (!parsed) {
        const auto kind = parsed.error().kind;
        fuzz::check(kind != qos::HttpError::Kind::Incomplete || head.size() < qos::kMaxRequestHead,
                    "a full buffer reported as incomplete");
        fuzz::check(qos::error_response(parsed.error()).starts_with("HTTP/1.1 "), "an error response");
        return;
    }
    fuzz::check(parsed->query.size() <= qos::kMaxQueryPairs, "too many query pairs accepted");
    const std::string response = http.respond(*parsed, client);
    fuzz::check(response.starts_with("HTTP/1.1 "), "a response without a status line");
    fuzz::check(!qos::response_summary(response).empty(), "an empty response summary");
    (void)qos::request_line(head);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FakeClock clock;
    FakeEntropy entropy;
    auto service = std::make_shared<qos::QosService>(qos::QosConfig{IpAddress::v4(0xC0000201)}, clock.boxed(),
                                                     entropy.boxed());
    const qos::QosHttpService http(service, std::string("news\n"), [](std::string_view) {}, true);

    fuzz::Reader input(data, size);
    while (!input.empty()) {
        switch (input.byte() % 6) {
            case 0:  // issue, verdict or news: entropy(8) client(1) port(2) length(2) head
                http_request(input, http, entropy);
                break;
            case 1: {  // QoS probe: client(1) port(2) length(1) datagram
                const SocketAddress source = source_of(input);
                const auto datagram = input.sized();
                const auto reply = service->answer_probe(source, datagram);
                fuzz::check(!reply || reply->size() == (datagram.size() == 64 ? 28u : 30u), "a probe reply size");
                break;
            }
            case 2: {  // firewall probe: client(1) port(2) length(1) datagram
                const SocketAddress source = source_of(input);
                const auto datagram = input.sized();
                service->record_firewall_probe(source, datagram);
                if (datagram.size() == 8) {
                    const std::uint32_t id = std::uint32_t{datagram[0]} << 24 | std::uint32_t{datagram[1]} << 16 |
                                             std::uint32_t{datagram[2]} << 8 | datagram[3];
                    fuzz::check(service->recorded_sources(id).size() <= qos::kMaxFirewallSources,
                                "more firewall sources than allowed");
                }
                break;
            }
            case 3:  // the clock moves: seconds(1)
                clock.advance(std::chrono::seconds(input.byte()));
                break;
            case 4: {  // a query string alone: length(1) text
                auto pairs = qos::parse_query(fuzz::as_text(input.sized()));
                fuzz::check(!pairs || pairs->size() <= qos::kMaxQueryPairs, "too many query pairs accepted");
                break;
            }
            default:  // the logged first line of any bytes: length(1) bytes
                (void)qos::request_line(input.sized());
                break;
        }
        fuzz::check(service->request_count() <= qos::kMaxRequests, "the request table overflowed");
    }
    return 0;
}
