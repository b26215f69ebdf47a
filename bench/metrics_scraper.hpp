#pragma once
// For the load tools: scrapes GET /metrics of the server under load every `interval`, as a
// Prometheus would, so that a run with metrics on pays for both the counting and the
// exposition. Counts the scrapes that came back whole (status 200).

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <thread>

#include "net.hpp"

class MetricsScraper {
public:
    MetricsScraper(SocketAddress target, std::chrono::milliseconds interval)
        : thread_([this, target, interval](std::stop_token stop) {
              while (!stop.stop_requested()) {
                  if (scrape(target)) {
                      ++scrapes_;
                  } else {
                      ++failures_;
                  }
                  const auto until = std::chrono::steady_clock::now() + interval;
                  while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
                      std::this_thread::sleep_for(std::chrono::milliseconds(10));
                  }
              }
          }) {}

    std::uint64_t scrapes() const { return scrapes_.load(); }
    std::uint64_t failures() const { return failures_.load(); }

private:
    static bool scrape(const SocketAddress& target) {
        auto socket = connect_tcp(target);
        if (!socket) {
            return false;
        }
        (void)socket->set_receive_timeout(std::chrono::seconds(5));
        const std::string request = "GET /metrics HTTP/1.0\r\nHost: scraper\r\n\r\n";
        if (::send(socket->fd(), request.data(), request.size(), MSG_NOSIGNAL) < 0) {
            return false;
        }
        std::string answer;
        char buffer[16384];
        for (;;) {
            const ssize_t got = ::recv(socket->fd(), buffer, sizeof buffer, 0);
            if (got <= 0) {
                break;
            }
            answer.append(buffer, static_cast<std::size_t>(got));
        }
        return answer.starts_with("HTTP/1.1 200 ") && answer.find("valdrome_connections_open") != std::string::npos;
    }

    std::atomic<std::uint64_t> scrapes_{0};
    std::atomic<std::uint64_t> failures_{0};
    std::jthread thread_;
};
