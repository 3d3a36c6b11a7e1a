/*
 * Checks how a channel's life is shared between its senders and its one receiver. Values come out
 * in the order sent, whichever sender sent them. An empty read means the channel has ended only
 * once the last sender is gone; until then the closed flag stays false. Dropping the receiver
 * refuses later sends and releases what is queued.
 */
#include "common/channel.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quorvel {
namespace {

TEST(Channel, DeliversInOrderAndClosesWithLastSender) {
    auto [tx, rx] = make_channel<int>();
    Sender<int> copy = tx;
    EXPECT_TRUE(tx.send(1));
    EXPECT_TRUE(copy.send(2));
    tx.reset();
    EXPECT_EQ(rx.recv(), 1);
    EXPECT_EQ(rx.recv(), 2);
    // Starts as true, so the check below proves that try_recv wrote false.
    bool closed = true;
    EXPECT_EQ(rx.try_recv(&closed), std::nullopt);
    EXPECT_FALSE(closed) << "one sender is still alive";
    copy.reset();
    EXPECT_EQ(rx.recv(), std::nullopt);
}

TEST(Channel, RecvWakesWhenLastSenderIsDroppedOnAnotherThread) {
    auto [tx, rx] = make_channel<int>();
    std::thread dropper([tx = std::move(tx)]() mutable { tx.reset(); });
    EXPECT_EQ(rx.recv(), std::nullopt);
    dropper.join();
}

TEST(Channel, SendIsRefusedAfterReceiverIsGone) {
    auto [tx, rx] = make_channel<std::shared_ptr<int>>();
    auto value = std::make_shared<int>(7);
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send(value));
    EXPECT_EQ(value.use_count(), 1) << "a refused value is destroyed, not kept";
}

TEST(Channel, ReceiverDropReleasesQueuedValues) {
    auto [tx, rx] = make_channel<std::shared_ptr<int>>();
    auto value = std::make_shared<int>(1);
    tx.send(value);
    { auto gone = std::move(rx); }
    // The queued copy held a second reference, which is gone with the receiver.
    EXPECT_EQ(value.use_count(), 1);
}

TEST(Channel, RecvForTimesOutWithoutClosing) {
    auto [tx, rx] = make_channel<int>();
    bool closed = true;
    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(5), &closed), std::nullopt);
    EXPECT_FALSE(closed);
}

}  // namespace
}  // namespace quorvel
