/*
 * Answers metrics requests by handing a handler and a filtered logger to the shared request loop,
 * which calls back into answer for each request.
 */
#include "web/metrics_service.hpp"

namespace web {

MetricsService::MetricsService(std::function<std::string()> exposition, Logger log, ServeTimes times)
    : exposition_(std::move(exposition)), log_(std::move(log)), times_(times) {}

Response MetricsService::answer(const Request& request) const {
    // The path is checked before the method, so a POST to another path gets 404, not 405.
    if (request.path != "/metrics") {
        return Response::text(404, "Not found.\n");
    }
    if (request.method != Method::Get && request.method != Method::Head) {
        return Response::text(405, "Method not allowed.\n").with_header("allow", "GET, HEAD");
    }
    Response response(200);
    response.set_header("content-type", std::string(kMetricsContentType));
    response.set_header("cache-control", "no-store");
    response.set_body(exposition_());
    return response;
}

void MetricsService::serve(TimedStream& stream, const SocketAddress& client, std::uint64_t connection) {
    const Handler handler = [this](const Request& request, const IpAddress&) {
        return answer(request).with_header("x-content-type-options", "nosniff");
    };
    // Matches the end of the line, status included, so a POST ending in "/metrics 405" still
    // reaches the log.
    const Logger quiet = [this](std::string_view line) {
        if (!line.ends_with(" GET /metrics 200") && !line.ends_with(" HEAD /metrics 200")) {
            log_(line);
        }
    };
    (void)serve_requests("metrics", connection, stream, client, true, handler, quiet, clock_, times_);
}

}  // namespace web
