// Command blocks of ATA PASS-THROUGH (16), the sense data that brings the
// registers back, and what a reply means for the command.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/fake_ata_disk.h"
#include "host/sat.h"
#include "host/sgio.h"

using namespace kavro::host;

namespace {

// Follows an ATA command from its taskfile to the 16-byte command block, and the device's reply
// back to registers and a result. The helper spreads one LBA and one count over the taskfile, and
// the tests then take the steps in turn: building the block, parsing sense bytes, judging a reply.
// The last test joins them by running commands through a device on a fake disk. The tables hold
// raw bytes, so a changed offset or flag shows up in the row that uses it.
AtaCommand command(uint8_t op, Protocol p, bool ext, bool to_device, uint32_t lba, uint16_t count) {
    AtaCommand c;
    c.tf.command = op;
    // A 28-bit command has no previous bytes, so LBA bits 24..27 travel in the low half of the
    // device byte: 1234567h gives E0h | 1 = E1h. With ext they go into lba_hob[0] and the device
    // byte stays E0h.
    c.tf.device = static_cast<uint8_t>(ext ? 0xE0 : 0xE0 | ((lba >> 24) & 0x0F));
    c.tf.count = static_cast<uint8_t>(count);
    c.tf.count_hob = static_cast<uint8_t>(count >> 8);
    c.tf.lba[0] = static_cast<uint8_t>(lba);
    c.tf.lba[1] = static_cast<uint8_t>(lba >> 8);
    c.tf.lba[2] = static_cast<uint8_t>(lba >> 16);
    // Set for 28-bit commands too, where it repeats what the device byte holds. The first case
    // below expects byte 7 of the block to be 0 although this is 01h there, so build_ata16 has to
    // leave it out.
    c.tf.lba_hob[0] = static_cast<uint8_t>(lba >> 24);
    c.protocol = p;
    c.ext = ext;
    c.to_device = to_device;
    // A count of 0 stands for 256 sectors, as in 28-bit ATA commands, which makes 131072 bytes.
    // Non-data commands move nothing whatever their count says.
    c.bytes = p == Protocol::NonData ? 0 : (count ? count : 256) * 512u;
    return c;
}

TEST(Ata16, CommandBlocks) {
    struct Case {
        const char* what;
        AtaCommand cmd;
        std::vector<uint8_t> cdb;
    };
    // Byte 1 is the protocol shifted left by one, plus EXTEND in bit 0: DMA is 6, so 0Ch, or 0Dh
    // for 48-bit. Byte 2 is CK_COND (20h) with T_DIR (08h) for reads and 06h for a length counted
    // in blocks from the count field: 2Eh reading, 26h writing, 20h without data. From byte 3 on,
    // previous and current bytes alternate, so 12345678h puts 12h in byte 7 and 78h in byte 8.
    const Case cases[] = {
        {"READ SECTOR(S) at 1234567h: PIO in, 28-bit, LBA bits 24..27 in the device byte",
         command(0x20, Protocol::PioIn, false, false, 0x1234567, 1),
         {0x85, 0x08, 0x2E, 0, 0, 0, 0x01, 0, 0x67, 0, 0x45, 0, 0x23, 0xE1, 0x20, 0}},
        {"READ DMA EXT at 12345678h, 256 sectors: DMA, 48-bit, previous bytes first",
         command(0x25, Protocol::Dma, true, false, 0x12345678, 256),
         {0x85, 0x0D, 0x2E, 0, 0, 0x01, 0x00, 0x12, 0x78, 0, 0x56, 0, 0x34, 0xE0, 0x25, 0}},
        {"WRITE DMA: to the device, no T_DIR",
         command(0xCA, Protocol::Dma, false, true, 1000, 127),
         {0x85, 0x0C, 0x26, 0, 0, 0, 0x7F, 0, 0xE8, 0, 0x03, 0, 0x00, 0xE0, 0xCA, 0}},
        {"WRITE SECTOR(S) EXT: PIO out", command(0x34, Protocol::PioOut, true, true, 5, 1),
         {0x85, 0x0B, 0x26, 0, 0, 0, 0x01, 0, 0x05, 0, 0, 0, 0, 0xE0, 0x34, 0}},
        {"READ VERIFY EXT: non-data, CK_COND only", command(0x42, Protocol::NonData, true, false, 0, 256),
         {0x85, 0x07, 0x20, 0, 0, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0xE0, 0x42, 0}},
    };
    for (const Case& c : cases) {
        // Left uninitialised on purpose of the comparison below: build_ata16 must write all 16
        // bytes, the zero ones included.
        uint8_t cdb[16];
        build_ata16(c.cmd, cdb);
        EXPECT_EQ(std::vector<uint8_t>(cdb, cdb + 16), c.cdb) << c.what;
    }
    // The previous bytes of a 28-bit command never reach the device.
    AtaCommand smart = command(0xB0, Protocol::NonData, false, false, 0xC24F00, 0);
    // Previous bytes are planted where a 28-bit block must hold zeros: feature_hob would land in
    // byte 3 and lba_hob[1] in byte 9. The current bytes beside them, in 4, 10 and 12, must still
    // arrive.
    smart.tf.feature = 0xDA;
    smart.tf.feature_hob = 0x77;
    smart.tf.lba_hob[1] = 0x55;
    uint8_t cdb[16];
    build_ata16(smart, cdb);
    EXPECT_EQ(cdb[3], 0);
    EXPECT_EQ(cdb[4], 0xDA);
    EXPECT_EQ(cdb[9], 0);
    EXPECT_EQ(cdb[10], 0x4F);
    EXPECT_EQ(cdb[12], 0xC2);
}

TEST(Ata16, SenseInEveryFormat) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool registers;
        uint8_t key, status, error, count, device;
        uint8_t lba[3];
        uint8_t lba_hob0;
        bool hob_valid;
    };
    // The first byte picks the layout, 72h for descriptors and 70h for fixed. Descriptors start at
    // byte 8, and the one of type 09h has the registers; in the third case 6 bytes of another
    // descriptor come first, so it starts at byte 14. The two fixed layouts share 70h: one has
    // error, status, device and count in bytes 3..6 and the LBA in 9..11, the other has error,
    // status, device and count in 8..11 and the LBA's low byte in 17.
    const Case cases[] = {
        {"descriptor, success under CK_COND (RECOVERED ERROR, 00h/1Dh)",
         {0x72, 0x01, 0x00, 0x1D, 0, 0, 0, 0x0E, 0x09, 0x0C, 0x00, 0x00, 0x00, 0x01, 0x00, 0x05, 0x00, 0x06,
          0x00, 0x07, 0xE0, 0x50},
         true, 0x01, 0x50, 0x00, 0x01, 0xE0, {0x05, 0x06, 0x07}, 0, false},
        {"descriptor, 48-bit error: the previous bytes come with EXTEND",
         {0x72, 0x03, 0x11, 0x04, 0, 0, 0, 0x0E, 0x09, 0x0C, 0x01, 0x40, 0x00, 0x01, 0x12, 0x78, 0x00, 0x56,
          0x00, 0x34, 0xE0, 0x51},
         true, 0x03, 0x51, 0x40, 0x01, 0xE0, {0x78, 0x56, 0x34}, 0x12, true},
        {"descriptor after another descriptor",
         {0x72, 0x01, 0x00, 0x1D, 0, 0, 0, 0x14, 0x00, 0x04, 1, 2, 3, 4, 0x09, 0x0C, 0x00, 0x00, 0x00, 0x00,
          0x00, 0x2A, 0x00, 0x00, 0x00, 0x00, 0xA0, 0x50},
         true, 0x01, 0x50, 0x00, 0x00, 0xA0, {0x2A, 0, 0}, 0, false},
        {"fixed, as Debian's 6.1 kernel gives it after a failed READ SECTORS at LBA 100",
         {0x70, 0x00, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x0A, 0x04, 0x41, 0xE0, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
          0x64},
         true, 0x0B, 0x41, 0x04, 0x01, 0xE0, {0x64, 0, 0}, 0, false},
        {"fixed, registers in the information field",
         {0x70, 0x00, 0x03, 0x40, 0x51, 0xE0, 0x01, 0x0A, 0x00, 0x64, 0x02, 0x03, 0x11, 0x04, 0, 0, 0, 0},
         true, 0x03, 0x51, 0x40, 0x01, 0xE0, {0x64, 0x02, 0x03}, 0, false},
        {"fixed, 48-bit with upper bytes zero: they are known",
         {0x70, 0x00, 0x01, 0x00, 0x50, 0xE0, 0x01, 0x0A, 0x80, 0x10, 0x20, 0x30, 0x00, 0x1D, 0, 0, 0, 0},
         true, 0x01, 0x50, 0x00, 0x01, 0xE0, {0x10, 0x20, 0x30}, 0, true},
        {"fixed without registers (a refused command block)",
         {0x70, 0x00, 0x05, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x24, 0x00, 0, 0, 0, 0}, false, 0x05, 0, 0, 0, 0,
         {0, 0, 0}, 0, false},
        {"descriptor without a status descriptor", {0x72, 0x05, 0x24, 0x00, 0, 0, 0, 0}, false, 0x05, 0, 0,
         0, 0, {0, 0, 0}, 0, false},
        {"descriptor whose length runs past the bytes", {0x72, 0x01, 0x00, 0x1D, 0, 0, 0, 0x0E, 0x09, 0x0C,
                                                         0x00, 0x00},
         false, 0x01, 0, 0, 0, 0, {0, 0, 0}, 0, false},
    };
    for (const Case& c : cases) {
        SenseData s;
        // Sense data without registers still parses: the result is true, the key is filled in and
        // has_registers is false. That holds for the cut-off descriptor as well.
        ASSERT_TRUE(parse_sense(c.bytes.data(), c.bytes.size(), s)) << c.what;
        EXPECT_EQ(s.key, c.key) << c.what;
        EXPECT_EQ(s.has_registers, c.registers) << c.what;
        if (!c.registers) continue;
        EXPECT_EQ(s.regs.status, c.status) << c.what;
        EXPECT_EQ(s.regs.error, c.error) << c.what;
        EXPECT_EQ(s.regs.count, c.count) << c.what;
        EXPECT_EQ(s.regs.device, c.device) << c.what;
        EXPECT_EQ(s.regs.lba[0], c.lba[0]) << c.what;
        EXPECT_EQ(s.regs.lba[1], c.lba[1]) << c.what;
        EXPECT_EQ(s.regs.lba[2], c.lba[2]) << c.what;
        EXPECT_EQ(s.regs.lba_hob[0], c.lba_hob0) << c.what;
        EXPECT_EQ(s.regs.hob_valid, c.hob_valid) << c.what;
    }
    SenseData s;
    // A first byte that is no known response code, and a length of zero, are the two inputs that
    // must make parse_sense return false.
    const uint8_t junk[] = {0x00, 0x01, 0x02};
    EXPECT_FALSE(parse_sense(junk, sizeof junk, s));
    EXPECT_FALSE(parse_sense(junk, 0, s));
}

TEST(Ata16, WhatARepliesMeans) {
    const AtaCommand read = command(0x20, Protocol::PioIn, false, false, 7, 1);
    struct Case {
        const char* what;
        SgReply reply;
        AtaResult::Kind kind;
        uint8_t status, error;
        uint32_t moved;
    };
    auto with_errno = [](int e) {
        SgReply r;
        r.os_error = e;
        return r;
    };
    auto with_host = [](uint16_t h) {
        SgReply r;
        r.host_status = h;
        return r;
    };
    auto with_sense = [](std::vector<uint8_t> bytes, int32_t resid) {
        SgReply r;
        // CHECK CONDITION, the SCSI status that goes with sense data. A successful command also
        // comes back this way, because CK_COND asks for the registers.
        r.scsi_status = 0x02;
        std::memcpy(r.sense, bytes.data(), bytes.size());
        r.sense_len = static_cast<uint8_t>(bytes.size());
        // The residue is what was not transferred, so of the 512 bytes of this read 0 left over
        // means 512 moved, and 512 left over means none.
        r.resid = resid;
        return r;
    };
    const std::vector<uint8_t> good = {0x72, 0x01, 0x00, 0x1D, 0, 0, 0, 0x0E, 0x09, 0x0C, 0, 0,
                                       0, 1, 0, 7, 0, 0, 0, 0, 0xE0, 0x50};
    const std::vector<uint8_t> unc = {0x72, 0x03, 0x11, 0x04, 0, 0, 0, 0x0E, 0x09, 0x0C, 0, 0x40,
                                      0, 1, 0, 7, 0, 0, 0, 0, 0xE0, 0x51};
    // There are no registers in this one, only key 05h, ILLEGAL REQUEST. The result still has to
    // be Done with 51h/04h, so that a refused block looks like a command the disk itself aborted.
    const std::vector<uint8_t> illegal = {0x72, 0x05, 0x24, 0x00, 0, 0, 0, 0};
    const std::vector<uint8_t> not_ready = {0x70, 0, 0x02, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x04, 0x00};
    const Case cases[] = {
        {"registers back, data whole", with_sense(good, 0), AtaResult::Done, 0x50, 0x00, 512},
        {"registers back with ERR: no data", with_sense(unc, 512), AtaResult::Done, 0x51, 0x40, 0},
        {"the translation refused the command block: ABRT", with_sense(illegal, 512), AtaResult::Done, 0x51,
         0x04, 0},
        {"NOT READY: no answer", with_sense(not_ready, 512), AtaResult::NoAnswer, 0, 0, 0},
        {"the kernel timed it out", with_host(kDidTimeOut), AtaResult::NoAnswer, 0, 0, 0},
        {"the disk left the bus", with_host(kDidNoConnect), AtaResult::Gone, 0, 0, 0},
        {"ENODEV", with_errno(ENODEV), AtaResult::Gone, 0, 0, 0},
        {"EIO from the ioctl", with_errno(EIO), AtaResult::NoAnswer, 0, 0, 0},
        {"ENOTTY: no SCSI behind the node", with_errno(ENOTTY), AtaResult::Done, 0x51, 0x04, 0},
        {"good without sense: the taskfile stands", SgReply{}, AtaResult::Done, 0x50, 0x00, 512},
    };
    for (const Case& c : cases) {
        const AtaResult r = interpret_reply(read, c.reply);
        EXPECT_EQ(r.kind, c.kind) << c.what;
        if (r.kind != AtaResult::Done) continue;
        EXPECT_EQ(r.regs.status, c.status) << c.what;
        EXPECT_EQ(r.regs.error, c.error) << c.what;
        EXPECT_EQ(r.bytes_moved, c.moved) << c.what;
    }
    // A SMART status asked without registers coming back is no answer to trust.
    AtaCommand status = command(0xB0, Protocol::NonData, false, false, 0xC24F00, 0);
    status.tf.feature = 0xDA;
    // The answer to this command is in the LBA mid and high registers, and 4Fh/C2h, which the
    // command itself sends, is also the healthy answer. Echoing the taskfile, as for the plain
    // read above, would report a good disk without having heard from it, so an error status is
    // expected.
    EXPECT_EQ(interpret_reply(status, SgReply{}).regs.status, 0x51);
}

// The whole chain through the fake disk, in each sense format.
TEST(Ata16, FakeDiskInEveryFormat) {
    for (kavro_test::SenseFormat f :
         {kavro_test::SenseFormat::Descriptor, kavro_test::SenseFormat::Fixed, kavro_test::SenseFormat::FixedOld}) {
        // Declared before the device, which works on this same object through its transport, so
        // the disk is destroyed last.
        kavro_test::FakeAtaDisk disk;
        disk.format = f;
        disk.bad.insert(100);
        SatDevice dev(std::make_unique<kavro_test::FakeSgTransport>(disk));
        std::vector<uint8_t> buf(512 * 8);
        // Sectors 90..97 stop short of the bad one at 100; the second read covers 96..103 and runs
        // into it. No bytes count as moved then, not even the good sectors 96..99.
        AtaResult ok = dev.execute(command(0x20, Protocol::PioIn, false, false, 90, 8), buf.data());
        EXPECT_EQ(ok.regs.status, 0x50);
        EXPECT_EQ(ok.bytes_moved, 4096u);
        EXPECT_EQ(0, std::memcmp(buf.data(), disk.image.data() + 90 * 512, 4096));
        AtaResult bad = dev.execute(command(0x20, Protocol::PioIn, false, false, 96, 8), buf.data());
        EXPECT_EQ(bad.kind, AtaResult::Done);
        EXPECT_EQ(bad.regs.status, 0x51);
        EXPECT_EQ(bad.regs.error, 0x40);
        EXPECT_EQ(bad.regs.lba[0], 100);  // names the failing sector
        EXPECT_EQ(bad.bytes_moved, 0u);
        AtaCommand smart = command(0xB0, Protocol::NonData, false, false, 0xC24F00, 0);
        smart.tf.feature = 0xDA;
        // A non-data command has a length of 0, so no buffer is needed.
        AtaResult st = dev.execute(smart, nullptr);
        EXPECT_EQ(st.regs.lba[1], 0x4F);
        EXPECT_EQ(st.regs.lba[2], 0xC2);
    }
}

}  // namespace
