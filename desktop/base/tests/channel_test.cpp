#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <stop_token>
#include <thread>
#include <vector>

#include "base/broadcast.h"
#include "base/oneshot.h"

using namespace std::chrono_literals;

namespace {

TEST(Channel, DeliversEveryItemExactlyOnceAcrossProducersAndConsumers) {
  auto [tx, rx] = base::make_channel<int>(8);
  constexpr int kProducers = 4, kPerProducer = 2000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([tx = tx, p]() mutable {
      for (int i = 0; i < kPerProducer; ++i)
        ASSERT_EQ(tx.send(p * kPerProducer + i), base::SendStatus::ok);
    });
  }
  std::mutex m;
  std::multiset<int> seen;
  std::vector<std::thread> consumers;
  for (int c = 0; c < 3; ++c) {
    consumers.emplace_back([rx = rx, &m, &seen]() mutable {
      for (;;) {
        auto got = rx.recv();
        if (!got.ok()) break;
        std::lock_guard lock(m);
        seen.insert(*got.value);
      }
    });
  }
  for (auto& t : producers) t.join();
  { auto drop = std::move(tx); }  // last sender gone: receivers drain, then see closed
  for (auto& t : consumers) t.join();
  ASSERT_EQ(seen.size(), static_cast<size_t>(kProducers * kPerProducer));
  for (int v = 0; v < kProducers * kPerProducer; ++v) ASSERT_EQ(seen.count(v), 1u) << v;
}

TEST(Channel, CloseWakesBlockedReceiverAndQueuedItemsStillDrain) {
  auto [tx, rx] = base::make_channel<int>(2);
  ASSERT_EQ(tx.send(7), base::SendStatus::ok);
  auto first = rx.recv();
  ASSERT_TRUE(first.ok());
  std::atomic<bool> woke{false};
  std::thread waiter([&, rx = rx]() mutable {
    auto got = rx.recv();
    EXPECT_EQ(got.status, base::RecvStatus::closed);
    woke = true;
  });
  std::this_thread::sleep_for(20ms);
  tx.close();
  waiter.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(tx.send(1), base::SendStatus::closed);
}

TEST(Channel, TimedSendTimesOutWhenFullAndTimedReceiveWhenEmpty) {
  auto [tx, rx] = base::make_channel<int>(1);
  EXPECT_EQ(rx.recv_for(5ms).status, base::RecvStatus::timeout);
  EXPECT_EQ(tx.send_for(1, 5ms), base::SendStatus::ok);
  EXPECT_EQ(tx.send_for(2, 5ms), base::SendStatus::timeout);
  EXPECT_EQ(tx.try_send(3), base::SendStatus::full);
  EXPECT_EQ(*rx.try_recv().value, 1);
  EXPECT_EQ(rx.try_recv().status, base::RecvStatus::empty);
}

TEST(Channel, AReceiveThatTakesAStopTokenEndsOnTheStop) {
  auto [tx, rx] = base::make_channel<int>(4);
  std::stop_source stop;
  // An item that waits is taken; a closed and drained channel says closed.
  ASSERT_EQ(tx.send(1), base::SendStatus::ok);
  EXPECT_EQ(*rx.recv(stop.get_token()).value, 1);

  // A stop wakes a receiver that waits on an empty channel (or finds it stopped), with nothing
  // taken: the join would hang if the wait had no wake but an item.
  std::thread waiter([&, rx = rx]() mutable {
    EXPECT_EQ(rx.recv(stop.get_token()).status, base::RecvStatus::empty);
  });
  stop.request_stop();
  waiter.join();

  // Once stopped, what is queued is still handed out, then the wait ends at once.
  ASSERT_EQ(tx.send(2), base::SendStatus::ok);
  EXPECT_EQ(*rx.recv(stop.get_token()).value, 2);
  EXPECT_EQ(rx.recv(stop.get_token()).status, base::RecvStatus::empty);
  tx.close();
  EXPECT_EQ(rx.recv(std::stop_source().get_token()).status, base::RecvStatus::closed);
}

TEST(Channel, SendFailsOnceEveryReceiverIsGone) {
  auto [tx, rx] = base::make_channel<int>(1);
  ASSERT_EQ(tx.send(1), base::SendStatus::ok);
  std::thread blocked([tx = tx]() mutable { EXPECT_EQ(tx.send(2), base::SendStatus::closed); });
  std::this_thread::sleep_for(20ms);
  { auto drop = std::move(rx); }
  blocked.join();
}

TEST(Broadcast, EachReceiverSeesEveryItemInOrder) {
  base::BroadcastSender<int> tx(64);
  auto a = tx.subscribe();
  auto b = tx.subscribe();
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) {
      while (a.len() > 32 || b.len() > 32) std::this_thread::yield();
      tx.send(i);
    }
    tx.close();
  });
  auto drain = [](base::BroadcastReceiver<int>& rx) {
    std::vector<int> got;
    for (;;) {
      auto r = rx.recv();
      if (r.status == base::BroadcastStatus::closed) break;
      EXPECT_TRUE(r.ok()) << "unexpected lag";
      if (r.ok()) got.push_back(*r.value);
    }
    return got;
  };
  std::vector<int> got_b;
  std::thread second([&] { got_b = drain(b); });
  auto got_a = drain(a);
  producer.join();
  second.join();
  ASSERT_EQ(got_a.size(), 1000u);
  EXPECT_EQ(got_a, got_b);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(got_a[i], i);
}

TEST(Broadcast, SlowReceiverGetsLagReportThenOldestRetained) {
  base::BroadcastSender<int> tx(4);
  auto rx = tx.subscribe();
  for (int i = 0; i < 10; ++i) tx.send(i);
  EXPECT_EQ(rx.len(), 4u);
  auto lag = rx.try_recv();
  ASSERT_EQ(lag.status, base::BroadcastStatus::lagged);
  EXPECT_EQ(lag.skipped, 6u);
  for (int expected = 6; expected < 10; ++expected) EXPECT_EQ(*rx.try_recv().value, expected);
  EXPECT_EQ(rx.try_recv().status, base::BroadcastStatus::empty);
}

TEST(Broadcast, SubscribeStartsAtNewestAndSendWithoutReceiversIsDropped) {
  base::BroadcastSender<int> tx(4);
  EXPECT_EQ(tx.send(1), 0u);
  auto rx = tx.subscribe();
  EXPECT_EQ(rx.try_recv().status, base::BroadcastStatus::empty);
  EXPECT_EQ(tx.send(2), 1u);
  EXPECT_EQ(*rx.recv_for(10ms).value, 2);
  EXPECT_EQ(rx.recv_for(5ms).status, base::BroadcastStatus::timeout);
}

// A block is freed once every receiver subscribed at its send has read it, and a receiver
// that goes away releases what it left unread: memory follows the unread backlog only.
TEST(Broadcast, HoldsItemsOnlyWhileSomeReceiverHasNotReadThem) {
  auto item = std::make_shared<int>(7);
  base::BroadcastSender<std::shared_ptr<int>> tx(1000);
  auto fast = tx.subscribe();
  auto slow = tx.subscribe();
  for (int i = 0; i < 100; ++i) tx.send(item);
  EXPECT_EQ(fast.held(), 100u);
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(fast.try_recv().ok());
  EXPECT_EQ(fast.held(), 100u) << "the slow receiver has read none yet";
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(slow.try_recv().ok());
  EXPECT_EQ(fast.held(), 40u);
  EXPECT_EQ(item.use_count(), 41);
  {
    auto copy = slow;  // a copy owes the same 40 reads
    EXPECT_EQ(copy.len(), 40u);
  }
  { auto gone = std::move(slow); }
  EXPECT_EQ(fast.held(), 0u);
  EXPECT_EQ(item.use_count(), 1);
  // The last reader takes the value out instead of copying it.
  tx.send(item);
  auto last = fast.try_recv();
  ASSERT_TRUE(last.ok());
  EXPECT_EQ(item.use_count(), 2);
}

// One thread waits for two channels at once: a send to either, or a close, wakes it; a ring
// that comes before the wait is not missed; a bell whose waiter let go is no longer rung.
TEST(Broadcast, ADoorbellWakesForEitherChannel) {
  base::BroadcastSender<int> mic(8), system(8);
  auto mic_rx = mic.subscribe();
  auto system_rx = system.subscribe();
  auto bell = std::make_shared<base::Doorbell>();
  mic_rx.ring_on_send(bell);
  system_rx.ring_on_send(bell);
  system_rx.ring_on_send(bell);  // the same bell twice: still one
  const auto soon = [] { return std::chrono::steady_clock::now() + 5ms; };
  EXPECT_FALSE(bell->wait_until(soon())) << "nothing was sent yet";

  std::thread sender([&] { system.send(2); });
  EXPECT_TRUE(bell->wait_until(std::chrono::steady_clock::now() + 60s));
  sender.join();
  EXPECT_EQ(*system_rx.try_recv().value, 2);

  mic.send(1);  // before the wait
  EXPECT_TRUE(bell->wait_until(soon()));
  EXPECT_FALSE(bell->wait_until(soon())) << "the ring was consumed";
  // A receiver with something unread rings a new bell at once.
  auto other = std::make_shared<base::Doorbell>();
  mic_rx.ring_on_send(other);
  EXPECT_TRUE(other->wait_until(soon()));
  EXPECT_EQ(*mic_rx.try_recv().value, 1);

  std::thread closer([&] { mic.close(); });
  EXPECT_TRUE(bell->wait_until(std::chrono::steady_clock::now() + 60s));
  closer.join();
  EXPECT_EQ(mic_rx.try_recv().status, base::BroadcastStatus::closed);

  std::weak_ptr<base::Doorbell> gone = bell;
  bell.reset();
  other.reset();
  system.send(3);  // rings no bell, keeps none alive
  EXPECT_TRUE(gone.expired());
}

TEST(Oneshot, ValueOrClosedWhenSenderDropped) {
  {
    auto [tx, rx] = base::make_oneshot<std::string>();
    std::thread t([tx = std::move(tx)]() mutable { EXPECT_TRUE(tx.send("done")); });
    auto [status, value] = rx.recv();
    t.join();
    EXPECT_EQ(status, base::OneshotStatus::ok);
    EXPECT_EQ(*value, "done");
  }
  {
    auto [tx, rx] = base::make_oneshot<int>();
    EXPECT_EQ(rx.recv_for(5ms).first, base::OneshotStatus::timeout);
    { auto drop = std::move(tx); }
    EXPECT_EQ(rx.recv().first, base::OneshotStatus::closed);
  }
}

}  // namespace
