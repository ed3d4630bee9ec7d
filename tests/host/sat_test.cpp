// Command blocks of ATA PASS-THROUGH (16), the sense data that brings the
// registers back, and what a reply means for the command.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "common/fake_ata_disk.h"
#include "host/ata_commands.h"
#include "host/passthrough.h"
#include "host/sat.h"
#include "host/sgio.h"

using namespace kavro::host;

namespace {

// Builds the taskfile the way a driver would split it: a 48-bit command leaves the low nibble of
// the device byte clear, a 28-bit one puts LBA bits 24..27 there, so 1234567h gives E1h.
// lba_hob[0] is filled either way, so a 28-bit command above 24 bits carries a leftover previous
// byte that the builders must drop. Count 256 becomes 00h with 01h in count_hob.
AtaCommand command(uint8_t op, Protocol p, bool ext, bool to_device, uint32_t lba, uint16_t count) {
    AtaCommand c;
    c.tf.command = op;
    c.tf.device = static_cast<uint8_t>(ext ? 0xE0 : 0xE0 | ((lba >> 24) & 0x0F));
    c.tf.count = static_cast<uint8_t>(count);
    c.tf.count_hob = static_cast<uint8_t>(count >> 8);
    c.tf.lba[0] = static_cast<uint8_t>(lba);
    c.tf.lba[1] = static_cast<uint8_t>(lba >> 8);
    c.tf.lba[2] = static_cast<uint8_t>(lba >> 16);
    c.tf.lba_hob[0] = static_cast<uint8_t>(lba >> 24);
    c.protocol = p;
    c.ext = ext;
    c.to_device = to_device;
    // A count of 0 stands for 256 sectors, as 28-bit commands read it, so a data command with
    // count 0 expects 131072 bytes. Non-data commands expect none, whatever their count says.
    c.bytes = p == Protocol::NonData ? 0 : (count ? count : 256) * 512u;
    return c;
}

// Compares whole 16-byte blocks, so a byte in the wrong place fails as surely as a wrong value.
// Previous and current bytes alternate from byte 3 on: feature in 3 and 4, count in 5 and 6, the
// LBA in 7 to 12, then device in 13 and command in 14.
TEST(Ata16, CommandBlocks) {
    struct Case {
        const char* what;
        AtaCommand cmd;
        std::vector<uint8_t> cdb;
    };
    // Byte 1 is the protocol shifted left by one, plus EXTEND in bit 0: PIO in is 4, so 08h, and
    // DMA with EXTEND is 6 * 2 + 1 = 0Dh. Byte 2 adds CK_COND 20h, T_DIR 08h for data from the
    // device, BYT_BLOK 04h and a length taken from the count, 02h. A read is thus 2Eh, a write 26h
    // and a non-data command 20h.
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
        uint8_t cdb[16];
        build_ata16(c.cmd, cdb);
        // Compared as vectors so that a failure prints both blocks in full; the label says which
        // case it was, since all of them share this line.
        EXPECT_EQ(std::vector<uint8_t>(cdb, cdb + 16), c.cdb) << c.what;
    }
    // The previous bytes of a 28-bit command never reach the device.
    AtaCommand smart = command(0xB0, Protocol::NonData, false, false, 0xC24F00, 0);
    smart.tf.feature = 0xDA;
    // Junk put on purpose in previous bytes that a 28-bit command has no use for. Bytes 3 and 9 of
    // the block must come out 0 all the same, while the current bytes beside them, 4 and 10, keep
    // DAh and 4Fh.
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

// One parser has to read descriptor sense and two layouts of fixed sense into the same registers.
// It also has to tell sense that carries no registers from sense whose registers happen to hold
// zeros, which is why has_registers is checked apart from the sense key.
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
    // In descriptor sense the registers sit in a descriptor of type 09h and length 0Ch, which need
    // not come first: in the third case a 6-byte one precedes it, so it starts at byte 14 instead
    // of 8. Fixed sense has them either in bytes 3..6 as error, status, device, count with the LBA
    // in 9..11, or in 8..11 with the low LBA byte last, in 17. Bit 7 of byte 8 is EXTEND in the
    // former layout.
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
        // Parsing succeeds even where no registers are found, or where a descriptor is cut short:
        // the key is still good and the caller needs it to judge the command.
        ASSERT_TRUE(parse_sense(c.bytes.data(), c.bytes.size(), s)) << c.what;
        EXPECT_EQ(s.key, c.key) << c.what;
        EXPECT_EQ(s.has_registers, c.registers) << c.what;
        // Without registers the remaining columns of the case are only fillers, so the fields of
        // regs are not compared.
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
    // A first byte of 00h is no sense response code, and a length of 0 has no first byte to look
    // at; both must be turned down rather than read as a key of 0.
    const uint8_t junk[] = {0x00, 0x01, 0x02};
    EXPECT_FALSE(parse_sense(junk, sizeof junk, s));
    EXPECT_FALSE(parse_sense(junk, 0, s));
}

// Separates three outcomes: Done, where the registers speak for the disk even if they report an
// error; NoAnswer, where the command's fate is unknown; and Gone, where the device is no longer
// there. Mixing them up would turn a time-out into a disk error or the reverse.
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
    // Status 02h is CHECK CONDITION, which is how registers come back for a successful command
    // too, because CK_COND asks for them. The bytes must fit the sense buffer of SgReply, and
    // resid is what was left untransferred: of the 512 bytes asked for, 0 left means 512 moved and
    // 512 left means none.
    auto with_sense = [](std::vector<uint8_t> bytes, int32_t resid) {
        SgReply r;
        r.scsi_status = 0x02;
        std::memcpy(r.sense, bytes.data(), bytes.size());
        r.sense_len = static_cast<uint8_t>(bytes.size());
        r.resid = resid;
        return r;
    };
    const std::vector<uint8_t> good = {0x72, 0x01, 0x00, 0x1D, 0, 0, 0, 0x0E, 0x09, 0x0C, 0, 0,
                                       0, 1, 0, 7, 0, 0, 0, 0, 0xE0, 0x50};
    const std::vector<uint8_t> unc = {0x72, 0x03, 0x11, 0x04, 0, 0, 0, 0x0E, 0x09, 0x0C, 0, 0x40,
                                      0, 1, 0, 7, 0, 0, 0, 0, 0xE0, 0x51};
    const std::vector<uint8_t> illegal = {0x72, 0x05, 0x24, 0x00, 0, 0, 0, 0};
    const std::vector<uint8_t> not_ready = {0x70, 0, 0x02, 0, 0, 0, 0, 0x0A, 0, 0, 0, 0, 0x04, 0x00};
    // A refusal by the translation layer and ENOTTY both become status 51h with error 04h, the way
    // a disk itself aborts a command it does not know. The default SgReply of the last case has
    // neither sense nor error, and for a read that counts as success with the full 512 bytes.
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
        // Registers and byte count mean something only for a command that was completed, so the
        // zeros given for the other kinds are not compared.
        if (r.kind != AtaResult::Done) continue;
        EXPECT_EQ(r.regs.status, c.status) << c.what;
        EXPECT_EQ(r.regs.error, c.error) << c.what;
        EXPECT_EQ(r.bytes_moved, c.moved) << c.what;
    }
    // A SMART status asked without registers coming back is no answer to trust.
    AtaCommand status = command(0xB0, Protocol::NonData, false, false, 0xC24F00, 0);
    // DAh is SMART RETURN STATUS, whose answer lies in the LBA registers: 4Fh and C2h unchanged
    // mean a healthy disk. With no registers returned, the values sent would pass for that answer,
    // so the same empty reply that completes the read above must give an error here.
    status.tf.feature = 0xDA;
    EXPECT_EQ(interpret_reply(status, SgReply{}).regs.status, 0x51);
}

// The whole chain through the fake disk, in each sense format.
TEST(Ata16, FakeDiskInEveryFormat) {
    for (kavro_test::SenseFormat f :
         {kavro_test::SenseFormat::Descriptor, kavro_test::SenseFormat::Fixed, kavro_test::SenseFormat::FixedOld}) {
        kavro_test::FakeAtaDisk disk;
        disk.format = f;
        // Sector 100 lies outside the first read, sectors 90 to 97, and inside the second, 96 to
        // 103, so the same disk gives one success and one failure.
        disk.bad.insert(100);
        SatDevice dev(std::make_unique<kavro_test::FakeSgTransport>(disk));
        std::vector<uint8_t> buf(512 * 8);
        AtaResult ok = dev.execute(command(0x20, Protocol::PioIn, false, false, 90, 8), buf.data());
        EXPECT_EQ(ok.regs.status, 0x50);
        EXPECT_EQ(ok.bytes_moved, 4096u);
        EXPECT_EQ(0, std::memcmp(buf.data(), disk.image.data() + 90 * 512, 4096));
        AtaResult bad = dev.execute(command(0x20, Protocol::PioIn, false, false, 96, 8), buf.data());
        EXPECT_EQ(bad.kind, AtaResult::Done);
        EXPECT_EQ(bad.regs.status, 0x51);
        EXPECT_EQ(bad.regs.error, 0x40);
        EXPECT_EQ(bad.regs.lba[0], 100);  // names the failing sector
        // Sectors 96 to 99 could be read, but a failed command reports nothing moved, so a caller
        // must not count on a partial transfer.
        EXPECT_EQ(bad.bytes_moved, 0u);
        AtaCommand smart = command(0xB0, Protocol::NonData, false, false, 0xC24F00, 0);
        smart.tf.feature = 0xDA;
        AtaResult st = dev.execute(smart, nullptr);
        EXPECT_EQ(st.regs.lba[1], 0x4F);
        EXPECT_EQ(st.regs.lba[2], 0xC2);
    }
}

// The 12-byte form, and the 48-bit commands it can carry as 28-bit ones.
TEST(Ata12, CommandBlocksAndNarrowing) {
    struct Case {
        const char* what;
        AtaCommand cmd;
        bool narrows;
        std::vector<uint8_t> cdb;  // of the narrowed command
    };
    // kSectors28 is 268435455, so this is FFFFFF7h: 8 sectors from here end exactly at the last
    // one 28-bit commands may address, and 9 go past it.
    const uint64_t last8 = kSectors28 - 8;
    // Narrowing changes the opcode to its 28-bit twin and moves LBA bits 24..27 into the device
    // byte: ABCDEF1h leaves F1h, DEh, BCh and device EAh. A count of 256 still fits, written as 0,
    // but 257 does not. A command that is 28-bit already passes unchanged, and one without a twin
    // is refused even at sector 0.
    const Case cases[] = {
        {"READ SECTOR(S) at 1234567h: as it is", command(0x20, Protocol::PioIn, false, false, 0x1234567, 1), true,
         {0xA1, 0x08, 0x2E, 0, 0x01, 0x67, 0x45, 0x23, 0xE1, 0x20, 0, 0}},
        {"READ DMA EXT at ABCDEF1h, 256 sectors: READ DMA, bits 24..27 in the device byte, count 0",
         command(0x25, Protocol::Dma, true, false, 0xABCDEF1, 256), true,
         {0xA1, 0x0C, 0x2E, 0, 0x00, 0xF1, 0xDE, 0xBC, 0xEA, 0xC8, 0, 0}},
        {"WRITE SECTOR(S) EXT: WRITE SECTOR(S)", command(0x34, Protocol::PioOut, true, true, 5, 1), true,
         {0xA1, 0x0A, 0x26, 0, 0x01, 0x05, 0, 0, 0xE0, 0x30, 0, 0}},
        {"WRITE DMA EXT ending at the last 28-bit sector", command(0x35, Protocol::Dma, true, true, uint32_t(last8), 8),
         true, {0xA1, 0x0C, 0x26, 0, 0x08, 0xF7, 0xFF, 0xFF, 0xEF, 0xCA, 0, 0}},
        {"READ VERIFY EXT: READ VERIFY", command(0x42, Protocol::NonData, true, false, 7, 3), true,
         {0xA1, 0x06, 0x20, 0, 0x03, 0x07, 0, 0, 0xE0, 0x40, 0, 0}},
        {"FLUSH CACHE EXT: FLUSH CACHE", command(0xEA, Protocol::NonData, true, false, 0, 0), true,
         {0xA1, 0x06, 0x20, 0, 0, 0, 0, 0, 0xE0, 0xE7, 0, 0}},
        {"one sector past 28-bit sectors", command(0x25, Protocol::Dma, true, false, uint32_t(last8), 9), false, {}},
        {"at 10000000h", command(0x24, Protocol::PioIn, true, false, 0x10000000, 1), false, {}},
        {"257 sectors", command(0x25, Protocol::Dma, true, false, 0, 257), false, {}},
        {"a 48-bit opcode without a 28-bit one", command(0x27, Protocol::NonData, true, false, 0, 0), false, {}},
    };
    for (const Case& c : cases) {
        // Narrowing edits the command in place, so it works on a copy of the case.
        AtaCommand narrow = c.cmd;
        ASSERT_EQ(narrow_to_28bit(narrow), c.narrows) << c.what;
        if (!c.narrows) continue;
        EXPECT_FALSE(narrow.ext) << c.what;
        uint8_t cdb[12];
        build_ata12(narrow, cdb);
        EXPECT_EQ(std::vector<uint8_t>(cdb, cdb + 12), c.cdb) << c.what;
    }
    // What the 28-bit command returns reads as the 48-bit one's registers.
    AtaRegisters regs;
    regs.status = 0x51;
    regs.device = 0xEA;
    regs.lba[0] = 0xF1;
    // The command passed in is the original 48-bit one, while the registers come from its narrowed
    // form. The low nibble of device EAh is LBA bits 24..27, so it moves to lba_hob[0] as 0Ah and
    // leaves E0h, as a 48-bit command would have returned.
    widen_registers(command(0x25, Protocol::Dma, true, false, 0xABCDEF1, 256), regs);
    EXPECT_TRUE(regs.hob_valid);
    EXPECT_EQ(regs.lba_hob[0], 0x0A);
    EXPECT_EQ(regs.device, 0xE0);
}

// Each kind of bridge, as the first IDENTIFY DEVICE finds it, and the
// commands that follow in the form it settled on.
TEST(Ata12, BridgesFoundByTheirAnswers) {
    using kavro_test::Bridge;
    struct Case {
        const char* what;
        Bridge bridge;
        AtaProbe::Kind kind;
        SatForm form;
        uint8_t opcode;  // of the command blocks after the first
        const char* reason;
    };
    // Form (12) is tried after (16) is refused as an unknown command. A bridge that accepts (16)
    // but returns no ATA status is given up on at once, so its reason names one form only.
    const Case cases[] = {
        {"the kernel's own translation", Bridge::Sat, AtaProbe::Ata, SatForm::Sat16, 0x85, ""},
        {"a bridge that takes only 12", Bridge::Sat12Only, AtaProbe::Ata, SatForm::Sat12, 0xA1, ""},
        {"a bridge that takes neither", Bridge::NoAta, AtaProbe::NoAta, SatForm::Unknown, 0,
         "ATA PASS-THROUGH (16) refused as an unknown command, (12) refused as an unknown command"},
        {"a bridge that answers without ATA status", Bridge::NoStatus, AtaProbe::NoAta, SatForm::Unknown, 0,
         "ATA PASS-THROUGH (16) answered without ATA status"},
    };
    for (const Case& c : cases) {
        for (kavro_test::SenseFormat f : {kavro_test::SenseFormat::Descriptor, kavro_test::SenseFormat::Fixed}) {
            // The transport works on this very object: the image and the recorded command blocks
            // are read back from it below. It is declared before the device so that it outlives
            // it.
            kavro_test::FakeAtaDisk disk;
            disk.bridge = c.bridge;
            disk.format = f;
            disk.bad.insert(100);
            SatDevice dev(std::make_unique<kavro_test::FakeSgTransport>(disk));
            const AtaProbe p = probe_ata(dev, 5000);
            ASSERT_EQ(p.kind, c.kind) << c.what;
            EXPECT_EQ(p.form, c.form) << c.what;
            EXPECT_EQ(p.reason, c.reason) << c.what;
            if (p.kind != AtaProbe::Ata) continue;
            EXPECT_EQ(kavro::host::ata::identify_text(p.identify, 27, 20), "FAKE ATA DISK") << c.what;
            // The probe may have sent a (16) block that was refused before settling on (12). Only
            // blocks recorded from here on must all carry the settled opcode.
            const size_t probed = disk.cdbs.size();
            std::vector<uint8_t> buf(512 * 8);
            // All commands below are given in their 48-bit form whatever the bridge takes. On a
            // (12) bridge they are narrowed on the way out and the registers widened on the way
            // back, so the caller sees no difference.
            const AtaResult ok = dev.execute(command(0x25, Protocol::Dma, true, false, 90, 8), buf.data());
            EXPECT_EQ(ok.regs.status, 0x50) << c.what;
            EXPECT_EQ(ok.bytes_moved, 4096u) << c.what;
            EXPECT_EQ(0, std::memcmp(buf.data(), disk.image.data() + 90 * 512, 4096)) << c.what;
            const AtaResult bad = dev.execute(command(0x24, Protocol::PioIn, true, false, 96, 8), buf.data());
            EXPECT_EQ(bad.regs.status, 0x51) << c.what;
            EXPECT_EQ(bad.regs.error, 0x40) << c.what;
            EXPECT_EQ(bad.regs.lba[0], 100) << c.what;  // names the failing sector
            EXPECT_TRUE(bad.regs.hob_valid) << c.what;  // in 48-bit registers, the previous bytes known
            std::vector<uint8_t> one(512, 0x5A);
            const AtaResult w = dev.execute(command(0x34, Protocol::PioOut, true, true, 7, 1), one.data());
            EXPECT_EQ(w.regs.status, 0x50) << c.what;
            EXPECT_EQ(disk.image[7 * 512 + 3], 0x5A) << c.what;
            for (size_t i = probed; i < disk.cdbs.size(); ++i) EXPECT_EQ(disk.cdbs[i][0], c.opcode) << c.what;
            // Past what 28-bit commands reach: refused, nothing sent.
            const size_t sent = disk.cdbs.size();
            // 10000000h needs a 29th address bit. Only the (12) form has to abort it itself, with
            // 51h and 04h, so the result is not checked for (16).
            const AtaResult far = dev.execute(command(0x25, Protocol::Dma, true, false, 0x10000000, 8), buf.data());
            if (c.form == SatForm::Sat12) {
                EXPECT_EQ(far.regs.status, 0x51) << c.what;
                EXPECT_EQ(far.regs.error, 0x04) << c.what;
                EXPECT_EQ(disk.cdbs.size(), sent) << c.what;
            }
        }
    }
    // A device opened again without IDENTIFY finds the form with its first command.
    kavro_test::FakeAtaDisk disk;
    disk.bridge = Bridge::Sat12Only;
    SatDevice dev(std::make_unique<kavro_test::FakeSgTransport>(disk));
    std::vector<uint8_t> buf(512);
    // The refused first form stays hidden from the caller: one execute() call both finds that (12)
    // is needed and brings the data.
    EXPECT_EQ(dev.execute(command(0x25, Protocol::Dma, true, false, 33, 1), buf.data()).bytes_moved, 512u);
    EXPECT_EQ(dev.form(), SatForm::Sat12);
    EXPECT_EQ(0, std::memcmp(buf.data(), disk.image.data() + 33 * 512, 512));
}

// What a [[drive]] on each kind of bridge comes to at load.
TEST(Ata12, DrivesRefusedAtLoadNameTheWayOut) {
    using kavro_test::Bridge;
    struct Case {
        const char* what;
        Bridge bridge;
        uint64_t sectors;  // as IDENTIFY says
        const char* error;  // "" for a disk taken
    };
    // The limit is tested on both sides: 268435455 sectors are accepted over (12) and one more is
    // refused, since its last sector could not be reached. The same larger disk is fine over (16).
    // The messages are compared word for word, so rewording one means changing it here too.
    const Case cases[] = {
        {"12 only, within 28-bit sectors", Bridge::Sat12Only, kSectors28, ""},
        {"12 only, one sector more", Bridge::Sat12Only, kSectors28 + 1,
         "/dev/sdz takes ATA commands only through ATA PASS-THROUGH (12), whose 28-bit commands reach 268435455 of "
         "its 268435456 sectors: give it as a [[biosdisk]] instead"},
        {"16, past 28-bit sectors", Bridge::Sat, kSectors28 + 1, ""},
        {"neither", Bridge::NoAta, 2048,
         "/dev/sdz does not take ATA commands (ATA PASS-THROUGH (16) refused as an unknown command, (12) refused as "
         "an unknown command): give it as a [[biosdisk]] instead"},
        {"no ATA status", Bridge::NoStatus, 2048,
         "/dev/sdz does not take ATA commands (ATA PASS-THROUGH (16) answered without ATA status): give it as a "
         "[[biosdisk]] instead"},
    };
    for (const Case& c : cases) {
        kavro_test::FakeAtaDisk disk;
        disk.bridge = c.bridge;
        disk.sectors = c.sectors;
        PassThroughDisk out;
        std::string error;
        const bool taken = identify_passed(
            "/dev/sdz", std::make_shared<SatDevice>(std::make_unique<kavro_test::FakeSgTransport>(disk)), out, error);
        EXPECT_EQ(error, c.error) << c.what;
        // An empty error, the return value, the identified flag and a device handed over must all
        // agree; a refused disk leaves no device behind in out.
        EXPECT_EQ(taken, error.empty()) << c.what;
        EXPECT_EQ(out.identified, taken) << c.what;
        EXPECT_EQ(out.device != nullptr, taken) << c.what;
    }
}

}  // namespace
