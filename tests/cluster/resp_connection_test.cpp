// The RESP connection against a private Redis: pipelined requests answered in order, pub/sub
// pushes kept apart from replies, and connection failures reported as texts.
#include <gtest/gtest.h>

#include <future>

#include "server/cluster/resp_connection.hpp"
#include "tests/cluster/cluster_harness.hpp"
#include "tests/cluster/private_redis.hpp"
#include "tests/support/loopback.hpp"

using namespace roomchat::cluster;
using testing_support::Events;
using testing_support::IoThread;
using testing_support::kAnswerTimeout;
using testing_support::PrivateRedis;

namespace {

// Runs `call` on the loop and waits for the status it reports.
roomchat::Status onLoop(Executor loop,
                        std::function<void(std::function<void(roomchat::Status)>)> call) {
    auto promise = std::make_shared<std::promise<roomchat::Status>>();
    auto future = promise->get_future();
    asio::post(loop, [call, promise] {
        call([promise](roomchat::Status s) { promise->set_value(std::move(s)); });
    });
    if (future.wait_for(kAnswerTimeout) != std::future_status::ready) {
        return roomchat::fail("no answer in time");
    }
    return future.get();
}

}  // namespace

TEST(RespConnection, PipelinedRepliesInOrderAndPushesApart) {
    PrivateRedis redis;
    ASSERT_TRUE(redis.ready());
    IoThread io;
    Executor loop = io.io.get_executor();
    auto commands = RespConnection::create(loop, nullptr, {});
    auto subscriber = RespConnection::create(loop, nullptr, {});
    RespEndpoint endpoint{"127.0.0.1", redis.portText(), ""};
    ASSERT_TRUE(onLoop(loop, [&](auto done) { commands->connect(endpoint, done); }).ok());
    ASSERT_TRUE(onLoop(loop, [&](auto done) { subscriber->connect(endpoint, done); }).ok());

    Events events;
    ASSERT_TRUE(
        onLoop(loop, [&](auto done) {
            subscriber->subscriberMode([&events](std::string_view, std::string_view payload) {
                events.add("push " + std::string(payload));
            });
            subscriber->request({"SUBSCRIBE", "ch"}, [done](auto reply) {
                done(reply ? roomchat::success() : roomchat::Status(roomchat::fail(reply.error())));
            });
        }).ok());

    // 500 requests written before any reply is read; each answer reaches its own callback.
    constexpr int kCount = 500;
    ASSERT_TRUE(onLoop(loop, [&](auto done) {
                    for (int i = 0; i < kCount; ++i) {
                        std::vector<std::string> args{"ECHO", std::to_string(i)};
                        if (i % 100 == 7) {
                            args = {"INCRBY", "n", "x"};  // an error reply in the middle
                        }
                        commands->request(args, [&events, i](auto reply) {
                            events.add("reply " + std::to_string(i) + " " +
                                       (reply ? reply->text : "error"));
                        });
                        commands->request({"PUBLISH", "ch", std::to_string(i)}, [](auto) {});
                    }
                    commands->request({"PING"}, [done](auto) { done(roomchat::success()); });
                }).ok());
    ASSERT_TRUE(events.waitFor("push ", kCount));
    auto replies = events.with("reply ");
    auto pushes = events.with("push ");
    ASSERT_EQ(replies.size(), std::size_t{kCount});
    for (std::size_t i = 0; i < std::size_t{kCount}; ++i) {
        std::string value = i % 100 == 7 ? "error" : std::to_string(i);
        EXPECT_EQ(replies[i], std::to_string(i) + " " + value);
        EXPECT_EQ(pushes[i], std::to_string(i));
    }

    // A dead server shows as a down notice on the established connection.
    ASSERT_TRUE(onLoop(loop, [&](auto done) {
                    commands->onDown(
                        [&events](const std::string& why) { events.add("down " + why); });
                    done(roomchat::success());
                }).ok());
    redis.kill();
    ASSERT_TRUE(events.waitFor("down "));
    EXPECT_EQ(events.with("down "), std::vector<std::string>{"Redis closed the connection"});
    // Closed on the loop and waited for: no handler may reach `events` once the test ends.
    ASSERT_TRUE(onLoop(loop, [&](auto done) {
                    commands->close();
                    subscriber->close();
                    done(roomchat::success());
                }).ok());
}

TEST(RespConnection, ConnectFailuresAreTexts) {
    const testing_support::ClosedPort closed;
    IoThread io;
    Executor loop = io.io.get_executor();
    struct Case {
        std::string host;
        std::string port;
        std::string expected;  // the start of the error: resolver texts vary with the system
    };
    const Case cases[] = {
        {.host = "127.0.0.1",
         .port = closed.text(),
         .expected = "cannot connect: Connection refused"},
        {.host = "no-such-host.invalid",
         .port = "6379",
         .expected = "cannot resolve no-such-host.invalid: "},
    };
    for (const auto& c : cases) {
        auto connection = RespConnection::create(loop, nullptr, {});
        auto status = onLoop(loop, [&](auto done) {
            connection->connect(RespEndpoint{c.host, c.port, ""}, done);
        });
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error().substr(0, c.expected.size()), c.expected) << status.error();
    }
}
