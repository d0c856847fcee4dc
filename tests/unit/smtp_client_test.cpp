// The mail client against a scripted server on the loopback, for what a real
// server does not do on request: stay silent past the deadline, close at
// once, speak something else, send an endless line. (The real exchange,
// TLS and AUTH included, is the black-box test against aiosmtpd.)
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "net/smtp_client.h"

namespace tui::net {
namespace {

// Accepts one connection, sends `say`, then reads until the client closes.
class Scripted {
  public:
    explicit Scripted(std::string say) : say_(std::move(say)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len);
        ::listen(fd_, 1);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            if (!say_.empty()) (void)::send(c, say_.data(), say_.size(), MSG_NOSIGNAL);
            char buf[512];
            while (::recv(c, buf, sizeof buf, 0) > 0) {
            }
            ::close(c);
        });
    }
    ~Scripted() {
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
    }
    std::uint16_t port() const { return port_; }

  private:
    std::string say_;
    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

SmtpRequest request(std::uint16_t port) {
    SmtpRequest r;
    r.host = "127.0.0.1";
    r.port = port;
    r.security = SmtpSecurity::starttls;
    r.from = "nas@example.com";
    r.to = {"owner@example.com"};
    r.message = [](bool) { return std::string("Subject: x\r\n\r\nx\r\n"); };
    r.timeout = std::chrono::milliseconds(400);
    return r;
}

TEST(SmtpClient, WhatTheServerSaysInsteadOfMail) {
    struct Case {
        std::string say;
        const char* error;
    } cases[] = {
        {"", "timeout exceeded while awaiting the greeting"},
        {"421 4.3.2 mail.example shutting down\r\n",
         "the server is closing the connection: 421 4.3.2 mail.example shutting down"},
        {"554 5.7.1 no mail from you\r\n",
         "the server refused the connection: 554 5.7.1 no mail from you"},
        {"HTTP/1.1 400 Bad Request\r\n", "the server's reply is not SMTP"},
        {std::string(5000, '2'), "the server's reply line is too long"},
        {"220 mail.example\r\n250 mail.example\r\n", "the server does not offer STARTTLS"},
        {"220 mail.example\r\n250-mail.example\r\n250 STARTTLS\r\n454 4.7.0 TLS not available\r\n",
         "the server refused STARTTLS: 454 4.7.0 TLS not available"},
        // A reply to STARTTLS with more behind it: what came in the clear
        // must not pass for what the server says over TLS.
        {"220 mail.example\r\n250-mail.example\r\n250 STARTTLS\r\n220 go ahead\r\n250 injected\r\n",
         "the server sent more than its STARTTLS reply"},
    };
    for (const auto& c : cases) {
        Scripted server(c.say);
        Cancel cancel;
        auto r = sendMail(request(server.port()), cancel);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error().text(), c.error);
    }
}

TEST(SmtpClient, ACancelEndsTheExchange) {
    Scripted server("");
    Cancel cancel;
    SmtpRequest r = request(server.port());
    r.timeout = std::chrono::seconds(30);
    std::thread canceller([&cancel] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        cancel.cancel();
    });
    auto sent = sendMail(r, cancel);
    canceller.join();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().text(), "context canceled");
}

TEST(SmtpClient, NothingListening) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const std::uint16_t port = ntohs(a.sin_port);
    Cancel cancel;
    auto r = sendMail(request(port), cancel);
    ::close(fd);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

}  // namespace
}  // namespace tui::net
