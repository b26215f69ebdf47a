#pragma once
// The metrics port: GET (and HEAD) /metrics answers the Prometheus text exposition; any other
// path is 404 and any other method on it 405. Requests go through the website's request loop,
// so the same request limits, time-outs and deadlines hold. Answered scrapes are not logged
// (one line every few seconds would bury everything else); malformed requests and every other
// answer are.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "console.hpp"
#include "serving.hpp"
#include "web/http.hpp"
#include "web/server.hpp"

namespace web {

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

class MetricsService final : public StreamService {
public:
    // `exposition` renders the body of each answer.
    MetricsService(std::function<std::string()> exposition, Logger log, ServeTimes times = {});
    void serve(TimedStream& stream, const SocketAddress& client, std::uint64_t connection) override;
    Response answer(const Request& request) const;

private:
    std::function<std::string()> exposition_;
    Logger log_;
    ServeTimes times_;
    SystemClock clock_;
};

}  // namespace web
