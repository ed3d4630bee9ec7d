// A passed-through ATA disk of 4096-byte logical sectors, served as one of
// 512-byte sectors: its IDENTIFY data, reads, partial writes and failures,
// against the fake disk behind SG_IO.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "common/fake_ata_disk.h"
#include "host/ata_commands.h"
#include "host/ata_emulated.h"
#include "host/sgio.h"

using namespace kavro::host;
using kavro_test::FakeAtaDisk;
using kavro_test::FakeSgTransport;

namespace {

// A command of the table's row for `op`, as the program gives it.
AtaCommand command(uint8_t op, uint64_t lba, uint32_t count) {
    const ata::CommandInfo* info = ata::command_info(op);
    AtaCommand c;
    c.tf.command = op;
    c.tf.device = ata::kDeviceFixedBits | ata::kDeviceLba;
    c.ext = info->ext;
    c.protocol = info->protocol;
    c.to_device = info->to_device;
    ata::set_lba(c.tf, c.ext, lba);
    c.tf.count = static_cast<uint8_t>(count);
    c.tf.count_hob = static_cast<uint8_t>(count >> 8);
    c.bytes = info->protocol == Protocol::NonData ? 0 : count * 512;
    return c;
}

struct Rig {
    FakeAtaDisk disk{256, 4096};  // 2048 sectors of 512 bytes
    Emulated512Device dev{std::make_shared<SatDevice>(std::make_unique<FakeSgTransport>(disk)), 4096};
    uint64_t failed_at(const AtaResult& r, bool ext) const {
        Taskfile t;
        std::memcpy(t.lba, r.regs.lba, 3);
        std::memcpy(t.lba_hob, r.regs.lba_hob, 3);
        t.device = r.regs.device;
        return ata::lba_of(t, ext);
    }
    // The opcodes the disk was sent since `from`.
    std::vector<uint8_t> sent(size_t from = 0) const {
        std::vector<uint8_t> ops;
        for (size_t i = from; i < disk.cdbs.size(); ++i) ops.push_back(disk.cdbs[i][14]);
        return ops;
    }
};

TEST(Emulated512Device, IdentifySaysTheSameDiskIn512ByteSectors) {
    Rig rig;
    uint8_t data[512];
    const AtaResult r = rig.dev.execute(command(ata::kIdentify, 0, 1), data);
    ASSERT_FALSE(r.regs.status & ata::kErr);
    uint16_t w[256];
    ata::identify_words(data, w);
    EXPECT_EQ(ata::decode_identify(w).sectors, 2048u);
    EXPECT_EQ(identify_logical_bytes(w), 512u);
    EXPECT_EQ(w[106], 0x6003);  // eight logical sectors in a physical one
    EXPECT_EQ(w[60] | (w[61] << 16), 2048);

    // The integrity word stays true where the disk gives one.
    uint16_t v[256] = {};
    v[106] = 0x5000;
    v[117] = 2048;
    v[60] = 100;
    v[255] = 0xA5;
    identify_as_512(v, 4096);
    uint8_t sum = 0;
    for (int i = 0; i < 256; ++i) sum = static_cast<uint8_t>(sum + (v[i] & 0xFF) + (v[i] >> 8));
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(v[60], 800);
}

// Each read and verify opcode, 28- and 48-bit, at addresses that are not
// on a 4 KiB boundary; a bad 4 KiB sector fails each of its eight sectors
// and the error names the first of them the request holds.
TEST(Emulated512Device, ReadsAndVerifiesTakeThe4kSectorsThatHoldThem) {
    for (const uint8_t op : {ata::kReadSectors, ata::kReadSectorsExt, ata::kReadDma, ata::kReadDmaExt,
                             ata::kReadVerify, ata::kReadVerifyExt}) {
        Rig rig;
        rig.disk.bad.insert(40);  // 512-byte sectors 320..327
        const bool verify = ata::command_info(op)->protocol == Protocol::NonData;
        std::vector<uint8_t> buf(256 * 512);
        AtaResult r = rig.dev.execute(command(op, 5, 200), buf.data());
        ASSERT_FALSE(r.regs.status & ata::kErr) << int(op);
        if (!verify) {
            EXPECT_EQ(r.bytes_moved, 200u * 512);
            EXPECT_EQ(0, std::memcmp(buf.data(), rig.disk.image.data() + 5 * 512, 200 * 512)) << int(op);
        }
        for (uint64_t lba : {319u, 320u, 323u, 327u, 328u}) {
            r = rig.dev.execute(command(op, lba, 1), buf.data());
            const bool bad = lba >= 320 && lba < 328;
            EXPECT_EQ(bool(r.regs.status & ata::kErr), bad) << int(op) << " at " << lba;
            if (bad) {
                EXPECT_EQ(r.regs.error, ata::kUnc);
                EXPECT_EQ(rig.failed_at(r, ata::command_info(op)->ext), lba);
            }
        }
        r = rig.dev.execute(command(op, 300, 100), buf.data());
        EXPECT_TRUE(r.regs.status & ata::kErr);
        EXPECT_EQ(r.bytes_moved, 0u);
        EXPECT_EQ(rig.failed_at(r, ata::command_info(op)->ext), 320u) << int(op);
    }
}

// A write covering 4 KiB sectors in part reads them with the matching read
// first; when that read fails the write fails and is never sent.
TEST(Emulated512Device, PartialWritesMergeAndAFailedMergeReadFailsThem) {
    const struct {
        uint8_t write, read;
    } pairs[] = {{ata::kWriteSectors, ata::kReadSectors},
                 {ata::kWriteSectorsExt, ata::kReadSectorsExt},
                 {ata::kWriteDma, ata::kReadDma},
                 {ata::kWriteDmaExt, ata::kReadDmaExt}};
    for (const auto& p : pairs) {
        Rig rig;
        std::vector<uint8_t> want = rig.disk.image;
        std::vector<uint8_t> src(12 * 512);  // 13..24: parts of two 4 KiB sectors, one whole
        for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 3 + 1);
        AtaResult r = rig.dev.execute(command(p.write, 13, 12), src.data());
        ASSERT_FALSE(r.regs.status & ata::kErr) << int(p.write);
        EXPECT_EQ(r.bytes_moved, 12u * 512);
        std::memcpy(want.data() + 13 * 512, src.data(), src.size());
        EXPECT_TRUE(rig.disk.image == want) << int(p.write);
        EXPECT_EQ(rig.sent(), (std::vector<uint8_t>{p.read, p.read, p.write})) << int(p.write);

        // The data as pieces of the caller's memory, over a sector that does
        // not read: nothing goes out.
        rig.disk.bad.insert(3);
        const size_t before = rig.disk.cdbs.size();
        iovec pieces[2] = {{src.data(), 512}, {src.data() + 512, 512}};
        AtaCommand w = command(p.write, 30, 2);
        w.pieces = pieces;
        w.piece_count = 2;
        r = rig.dev.execute(w, nullptr);
        EXPECT_TRUE(r.regs.status & ata::kErr) << int(p.write);
        EXPECT_EQ(r.bytes_moved, 0u);
        EXPECT_EQ(rig.sent(before), std::vector<uint8_t>{p.read}) << int(p.write);
        EXPECT_TRUE(rig.disk.image == want);
        // Covering the bad sector whole needs no read, and rewrites it.
        std::vector<uint8_t> whole(8 * 512, 0x5A);
        r = rig.dev.execute(command(p.write, 24, 8), whole.data());
        EXPECT_FALSE(r.regs.status & ata::kErr) << int(p.write);
        EXPECT_EQ(0, std::memcmp(rig.disk.image.data() + 3 * 4096, whole.data(), 4096));
    }
}

TEST(Emulated512Device, RawReadsAreRefusedAndADiskThatStopsAnsweringSaysSo) {
    Rig rig;
    uint8_t buf[1024];
    AtaResult r = rig.dev.execute(command(ata::kReadLong, 8, 1), buf);
    EXPECT_EQ(r.regs.status & ata::kErr, ata::kErr);
    EXPECT_EQ(r.regs.error, ata::kAbrt);
    EXPECT_TRUE(rig.disk.cdbs.empty());
    rig.disk.no_answer = true;
    EXPECT_EQ(rig.dev.execute(command(ata::kWriteDmaExt, 9, 1), buf).kind, AtaResult::NoAnswer);
    EXPECT_EQ(rig.dev.execute(command(ata::kReadDmaExt, 9, 1), buf).kind, AtaResult::NoAnswer);
}

}  // namespace
