/*
 * Calls answer directly, without a stream, and counts how often the body is rendered.
 */
#include "web/metrics_service.hpp"

#include <gtest/gtest.h>

namespace web {
namespace {

Request request(Method method, std::string path) {
    Request r;
    r.method = method;
    r.path = std::move(path);
    return r;
}

TEST(MetricsService, OnlyGetOrHeadOfMetricsIsAnswered) {
    int rendered = 0;
    // The counter is captured by reference, so it shows whether a request reached the renderer at
    // all.
    MetricsService service([&rendered] {
        ++rendered;
        return std::string("# TYPE x counter\nx 1\n");
    }, [](std::string_view) {});
    const Response ok = service.answer(request(Method::Get, "/metrics"));
    EXPECT_EQ(ok.status(), 200);
    EXPECT_EQ(ok.header("content-type"), kMetricsContentType);
    EXPECT_EQ(ok.body(), "# TYPE x counter\nx 1\n");
    // HEAD renders the body too, which makes the count 2.
    EXPECT_EQ(service.answer(request(Method::Head, "/metrics")).status(), 200);
    EXPECT_EQ(rendered, 2);

    const Response posted = service.answer(request(Method::Post, "/metrics"));
    EXPECT_EQ(posted.status(), 405);
    EXPECT_EQ(posted.header("allow"), "GET, HEAD");
    // The path must match exactly: a trailing slash, another case or a longer name gives 404,
    // whatever the method.
    for (const char* path : {"/", "/metrics/", "/Metrics", "/status.json", "/metrics.txt"}) {
        EXPECT_EQ(service.answer(request(Method::Get, path)).status(), 404) << path;
        EXPECT_EQ(service.answer(request(Method::Post, path)).status(), 404) << path;
    }
    EXPECT_EQ(rendered, 2);  // nothing is rendered for a refusal
}

}  // namespace
}  // namespace web
