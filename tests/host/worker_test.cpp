// The worker thread of a pass-through device: one command at a time, the
// answer polled for, an abandoned answer dropped.
#include <gtest/gtest.h>

#include <cstring>

#include "common/fake_ata_disk.h"
#include "host/sgio.h"
#include "host/worker.h"

using namespace kavro::host;

namespace {

AtaCommand read_one(uint8_t lba) {
    AtaCommand c;
    c.tf.command = 0x20;
    c.tf.device = 0xE0;
    c.tf.count = 1;
    c.tf.lba[0] = lba;
    c.protocol = Protocol::PioIn;
    c.bytes = 512;
    return c;
}

TEST(CommandWorker, AnswerArrivesOnlyWhenTheDeviceHasAnswered) {
    kavro_test::FakeAtaDisk disk;
    auto dev = std::make_shared<SatDevice>(std::make_unique<kavro_test::FakeSgTransport>(disk));
    CommandWorker w(dev, 64 * 1024);
    disk.close_gate();
    ASSERT_TRUE(w.submit(read_one(3), nullptr));
    EXPECT_FALSE(w.submit(read_one(4), nullptr));  // one at a time
    AtaResult r;
    uint8_t buf[512];
    EXPECT_FALSE(w.take(r, buf));
    EXPECT_TRUE(w.running());
    disk.open_gate();
    w.wait_idle();
    ASSERT_TRUE(w.take(r, buf));
    EXPECT_EQ(r.regs.status, 0x50);
    EXPECT_EQ(0, std::memcmp(buf, disk.image.data() + 3 * 512, 512));
    EXPECT_FALSE(w.take(r, buf));  // taken once
}

TEST(CommandWorker, AnAbandonedAnswerIsDropped) {
    kavro_test::FakeAtaDisk disk;
    auto dev = std::make_shared<SatDevice>(std::make_unique<kavro_test::FakeSgTransport>(disk));
    CommandWorker w(dev, 64 * 1024);
    disk.close_gate();
    ASSERT_TRUE(w.submit(read_one(3), nullptr));
    w.abandon();
    EXPECT_FALSE(w.submit(read_one(5), nullptr));  // the device is still at the old one
    disk.open_gate();
    w.wait_idle();
    AtaResult r;
    uint8_t buf[512] = {};
    EXPECT_FALSE(w.take(r, buf));
    ASSERT_TRUE(w.submit(read_one(5), nullptr));
    w.wait_idle();
    ASSERT_TRUE(w.take(r, buf));
    EXPECT_EQ(0, std::memcmp(buf, disk.image.data() + 5 * 512, 512));
}

TEST(CommandWorker, DataGoesOutFromTheCallersBuffer) {
    kavro_test::FakeAtaDisk disk;
    auto dev = std::make_shared<SatDevice>(std::make_unique<kavro_test::FakeSgTransport>(disk));
    CommandWorker w(dev, 4096);
    AtaCommand c = read_one(9);
    c.tf.command = 0x30;
    c.protocol = Protocol::PioOut;
    c.to_device = true;
    uint8_t data[512];
    std::memset(data, 0x5A, sizeof data);
    ASSERT_TRUE(w.submit(c, data));
    w.wait_idle();
    AtaResult r;
    ASSERT_TRUE(w.take(r, nullptr));
    EXPECT_EQ(r.regs.status, 0x50);
    EXPECT_EQ(disk.image[9 * 512 + 17], 0x5A);
    // More than the worker holds is refused, not cut short.
    c.bytes = 8192;
    EXPECT_FALSE(w.submit(c, nullptr));
}

TEST(CommandWorker, TheAnswerTakenStaysWhileTheNextCommandRuns) {
    kavro_test::FakeAtaDisk disk;
    auto dev = std::make_shared<SatDevice>(std::make_unique<kavro_test::FakeSgTransport>(disk));
    CommandWorker w(dev, 4096);
    AtaResult r;
    ASSERT_TRUE(w.submit(read_one(3), nullptr));
    w.wait_idle();
    ASSERT_TRUE(w.take(r, nullptr));
    const uint8_t* first = w.answer_data();
    // The next read and a write both use the other buffer.
    ASSERT_TRUE(w.submit(read_one(4), nullptr));
    w.wait_idle();
    EXPECT_EQ(0, std::memcmp(first, disk.image.data() + 3 * 512, 512));
    ASSERT_TRUE(w.take(r, nullptr));
    const uint8_t* second = w.answer_data();
    EXPECT_EQ(0, std::memcmp(second, disk.image.data() + 4 * 512, 512));
    uint8_t out[512];
    std::memset(out, 0xA5, 512);
    AtaCommand c = read_one(9);
    c.tf.command = 0x30;
    c.protocol = Protocol::PioOut;
    c.to_device = true;
    ASSERT_TRUE(w.submit(c, out));
    w.wait_idle();
    EXPECT_EQ(0, std::memcmp(second, disk.image.data() + 4 * 512, 512));
    ASSERT_TRUE(w.take(r, nullptr));
    EXPECT_EQ(disk.image[9 * 512 + 100], 0xA5);
}

TEST(CommandWorker, EndsWhileTheDeviceStillHangs) {
    kavro_test::FakeAtaDisk disk;
    auto dev = std::make_shared<SatDevice>(std::make_unique<kavro_test::FakeSgTransport>(disk));
    disk.close_gate();
    {
        CommandWorker w(dev, 4096);
        ASSERT_TRUE(w.submit(read_one(1), nullptr));
        for (;;) {  // until the command is inside the device
            std::lock_guard<std::mutex> l(disk.mu);
            if (disk.waiting) break;
        }
    }  // the worker goes; the thread stays with the hung command
    disk.open_gate();
    disk.wait_answered(1);  // the disk outlives the thread's use of it
}

}  // namespace

// Letting go closes the descriptor (the device's last holder goes) at once,
// or once the command in it returns; that command still lands.
TEST(CommandWorker, LetsGoOfItsDeviceOnceNoCommandHoldsIt) {
    for (bool busy : {false, true}) {
        SCOPED_TRACE(busy ? "a command in the device" : "idle");
        kavro_test::FakeAtaDisk disk;
        auto dev = std::make_shared<SatDevice>(std::make_unique<kavro_test::FakeSgTransport>(disk));
        std::weak_ptr<SatDevice> open = dev;
        CommandWorker w(std::move(dev), 4096);
        if (busy) {
            disk.close_gate();
            ASSERT_TRUE(w.submit(read_one(1), nullptr));
        }
        w.let_go();
        EXPECT_EQ(open.expired(), !busy);
        EXPECT_FALSE(w.submit(read_one(2), nullptr));
        disk.open_gate();
        w.wait_idle();
        EXPECT_TRUE(open.expired());
        EXPECT_EQ(disk.answered, busy ? 1 : 0);
    }
}
