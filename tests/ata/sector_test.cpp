/*
 * Checks the single-sector read, write, verify and set-features routines against scripted ports. A
 * test loads status bytes and data words into the fixture's m, calls a routine, then compares the
 * result code, the recorded port writes and the shared globals. Those globals carry inputs such as
 * read_command, count and retries as well as outputs such as buffer, long_buf, temp_retries and
 * error_reg, so inputs must be set before the call. The last status in a list keeps coming back,
 * which is how time-outs are produced.
 */
#include "ata_fixture.h"

namespace kavro_test {
namespace {

using namespace kavro;

// With kSrc at 0x1F0 this is port 0x1F7, which gives the status when read and takes the command
// when written.
constexpr uint16_t kStatus = kSrc + 7;

// Both bytes change with w, so a lost or repeated word shows up: word 0 is A5C3h, word 1 is A4C2h,
// word 255 is 5A3Ch.
uint16_t pattern(int w) { return static_cast<uint16_t>(0xA5C3 ^ (w * 0x0101)); }

class SectorTest : public AtaTest {
protected:
    // Appends to the data port's queue, so words left unread by an earlier call would come out
    // first.
    void give_sector(uint16_t base = kSrc) {
        auto& q = m.words[base];
        for (int w = 0; w < 256; ++w) q.push_back(pattern(w));
    }
    bool buffer_holds_pattern() const {
        for (int w = 0; w < 256; ++w)
            if (buffer[w] != pattern(w)) return false;
        return true;
    }
    // long_buf holds exactly `passes` copies of the pattern.
    bool accumulated(int passes) const {
        // long_buf[b][w] counts the passes in which bit b of word w was set. Word 0 is A5C3h, so
        // after two passes its bit 0 counts 2 and its bit 2 counts 0.
        for (int w = 0; w < 256; ++w)
            for (int b = 0; b < 16; ++b)
                if (long_buf[b][w] != ((pattern(w) >> b) & 1) * passes) return false;
        return true;
    }
    uint8_t command_sent(uint16_t base = kSrc) const {
        // Only the last command counts; 0 stands for none sent.
        auto c = m.written_to(static_cast<uint16_t>(base + 7));
        return c.empty() ? 0 : static_cast<uint8_t>(c.back());
    }
};

TEST_F(SectorTest, Lba28RegisterOrder) {
    m.set(kStatus, {0x58});
    give_sector();
    EXPECT_EQ(ReadSector(0x0ABCDEF), 0);
    // The address goes out low byte first (EF, CD, AB), and the command comes last because writing
    // it starts the drive.
    EXPECT_EQ(taskfile(kSrc), (Bytes{{0x1F2, 0x01}, {0x1F3, 0xEF}, {0x1F4, 0xCD}, {0x1F5, 0xAB},
                                     {0x1F6, 0xE0}, {0x1F7, 0x20}}));
    EXPECT_TRUE(buffer_holds_pattern());

    // Bits 24-27 are added to the select byte.
    m.writes.clear();
    device0 = 0xF0;
    give_sector();
    // Address bits 24-27 are Fh here, so the select byte is F0h + 0Fh = FFh.
    EXPECT_EQ(ReadSector(0x0FFFFFFD), 0);
    EXPECT_EQ(m.written_to(0x1F6), (std::vector<uint32_t>{0xFF}));
}

TEST_F(SectorTest, Lba48RegisterOrder) {
    m.set(kStatus, {0x58});
    give_sector();
    EXPECT_EQ(ReadSector48(0x12345678), 0);
    // The count and address registers are written twice, high-order bytes first. For 12345678h the
    // first round carries only 12h, in 0x1F3, and the second carries 34h, 56h and 78h.
    EXPECT_EQ(taskfile(kSrc), (Bytes{{0x1F2, 0x00}, {0x1F5, 0x00}, {0x1F4, 0x00}, {0x1F3, 0x12},
                                     {0x1F2, 0x01}, {0x1F5, 0x34}, {0x1F4, 0x56}, {0x1F3, 0x78},
                                     {0x1F6, 0xE0}, {0x1F7, 0x24}}));
    EXPECT_TRUE(buffer_holds_pattern());
}

TEST_F(SectorTest, ReadCommandChoice) {
    struct Case {
        int16_t read_command;
        uint32_t count;
        uint8_t command;
        bool in_buffer;
        uint32_t temp_after;  // starting from 3
    };
    // Methods 1 and 3 send 21h on the second attempt. Method 2 sends 21h on the first attempt and
    // the raw 22h on the second, whose data go to long_buf instead of buffer.
    const Case cases[] = {
        {0, 1, 0x20, true, 0},  {0, 4, 0x20, true, 0}, {1, 2, 0x21, true, 0},
        {3, 2, 0x21, true, 0},  {2, 1, 0x21, true, 3}, {2, 2, 0x22, false, 4},
    };
    for (const Case& c : cases) {
        // Starts the case afresh, so the inputs have to be assigned after this call.
        SetUp();
        m.writes.clear();
        m.words.clear();
        // Raw reads: four ECC words follow the sector while the status reads 58h.
        std::initializer_list<uint8_t> st = {0x50, 0x50, 0x50, 0x50, 0x58, 0x58, 0x58,
                                             0x58, 0x58, 0x58, 0x58, 0x50};
        // The closing 50h has DRQ clear, which ends the draining of the ECC words.
        m.set(kStatus, st);
        read_command = c.read_command;
        count = c.count;
        retries = 3;
        temp_retries = 3;
        give_sector();
        m.word_reads = 0;
        EXPECT_EQ(ReadSector(77), 0);
        SCOPED_TRACE(testing::Message() << "read_command " << c.read_command << " count " << c.count);
        EXPECT_EQ(command_sent(), c.command);
        EXPECT_EQ(buffer_holds_pattern(), c.in_buffer);
        EXPECT_TRUE(accumulated(c.in_buffer ? 0 : 1));
        // Starting from 3, a normal read clears the pass count, the first attempt under method 2
        // leaves it alone, and a raw pass raises it to 4.
        EXPECT_EQ(temp_retries, c.temp_after);
        // The ECC tail is drained only after a raw-read command form.
        EXPECT_EQ(m.word_reads, c.read_command == 2 ? 260u : 256u);
    }
}

TEST_F(SectorTest, DataWithError) {
    struct Case {
        uint8_t final_status;
        uint32_t retries;
        int16_t read_command;
        uint32_t count;
        bool takes_data;
    };
    // Data offered with an error are taken only if the status is exactly 59h and more than one
    // attempt is allowed. The result is 4 either way.
    const Case cases[] = {
        {0x59, 1, 0, 1, false},  // one attempt only: nothing to accumulate
        {0x59, 3, 0, 1, true},   {0x59, 3, 1, 2, true},
        {0x51, 3, 0, 1, false},  // ERR without DRQ
        {0x5B, 3, 0, 1, false},  // not exactly 59h
        {0x59, 3, 2, 2, true},   // raw pass with ERR: counted once
    };
    for (const Case& c : cases) {
        SetUp();
        m.writes.clear();
        m.words.clear();
        m.set(kStatus, {0x50, 0x50, 0x50, 0x50, c.final_status});
        m.set(kSrc + 1, {0x40});
        retries = c.retries;
        read_command = c.read_command;
        count = c.count;
        temp_retries = 2;
        give_sector();
        m.word_reads = 0;
        SCOPED_TRACE(testing::Message() << "status " << int(c.final_status) << " retries " << c.retries);
        EXPECT_EQ(ReadSector(5), 4);
        EXPECT_EQ(error_reg, 0x40);
        // Even the raw row stops at 256 words: with ERR set no ECC tail is read.
        EXPECT_EQ(m.word_reads, c.takes_data ? 256u : 0u);
        EXPECT_TRUE(accumulated(c.takes_data ? 1 : 0));
        EXPECT_FALSE(buffer_holds_pattern());
        EXPECT_EQ(temp_retries, c.takes_data ? 3u : 2u);
    }
}

TEST_F(SectorTest, PassesRebuildAfterRawReadsWithError) {
    // Three attempts that each deliver the sector with ERR: every pass is
    // counted once, so a bit set in every pass survives the rebuild.
    read_command = 2;
    retries = 3;
    m.set(kSrc + 1, {0x40});
    // The global count is itself the loop variable, because ReadSector looks at it to tell which
    // attempt is running.
    for (count = 1; count <= 3; ++count) {
        m.set(kStatus, {0x50, 0x50, 0x50, 0x50, 0x59});
        give_sector();
        EXPECT_EQ(ReadSector(9), 4);
    }
    EXPECT_EQ(temp_retries, 3u);
    EXPECT_TRUE(accumulated(3));
}

TEST_F(SectorTest, ReadSector48LeavesRawReadsToThe28BitForm) {
    read_command = 2;
    count = 2;
    retries = 2;
    m.set(kStatus, {0x58, 0x58, 0x58, 0x58, 0x58, 0x58, 0x58, 0x50});
    give_sector();
    // 0FFFFFFDh still goes to the 28-bit raw form, with EFh (E0h + 0Fh) as the select byte. One
    // sector higher, below, the same settings give the 48-bit command 24h and clear temp_retries.
    EXPECT_EQ(ReadSector48(0x0FFFFFFD), 0);
    EXPECT_EQ(command_sent(), 0x22);
    EXPECT_EQ(m.written_to(0x1F6), (std::vector<uint32_t>{0xEF}));
    EXPECT_EQ(temp_retries, 1u);

    m.writes.clear();
    m.set(kStatus, {0x58});
    give_sector();
    EXPECT_EQ(ReadSector48(0x0FFFFFFE), 0);
    EXPECT_EQ(command_sent(), 0x24);
    EXPECT_TRUE(buffer_holds_pattern());
    EXPECT_EQ(temp_retries, 0u);
}

TEST_F(SectorTest, ResultCodesOfTheWaits) {
    struct Case {
        const char* name;
        std::initializer_list<uint8_t> status;
        uint8_t code;
        size_t taskfile_writes;
    };
    // The write count shows how far the routine got: 0 means it stopped before touching the drive,
    // 5 means count, address and select went out, and 6 includes the command.
    const Case cases[] = {
        {"busy before the command", {0x80}, 1, 0},
        {"never ready", {0x10}, 2, 5},
        {"device fault", {0x50, 0x70}, 2, 5},
        {"no data request", {0x50}, 3, 6},
        {"error without data", {0x50, 0x50, 0x50, 0x50, 0x51}, 4, 6},
    };
    for (const Case& c : cases) {
        m.writes.clear();
        m.set(kStatus, c.status);
        EXPECT_EQ(ReadSector(1), c.code) << c.name;
        EXPECT_EQ(m.writes.size(), c.taskfile_writes) << c.name;
    }
}

TEST_F(SectorTest, StopRequestReturnsZero) {
    // The first port read raises the stop request while the drive looks busy, so the routines must
    // leave from inside their first wait.
    m.on_read = [](uint16_t) -> std::optional<uint8_t> {
        exit_bit = 1;
        return 0x80;
    };
    // Zero is also the success code, so only the empty write list below shows that nothing was
    // started.
    EXPECT_EQ(ReadSector(1), 0);
    EXPECT_EQ(ReadSector48(1), 0);
    EXPECT_EQ(WriteSector(1), 0);
    EXPECT_EQ(VerifySector(1, 0, 100), 0);
    EXPECT_TRUE(m.writes.empty());
}

TEST_F(SectorTest, WritesSendLowHalfOfBuffer) {
    // The upper half of the buffer entries is filled with BEEFh, which must never reach the 16-bit
    // data port.
    for (int w = 0; w < 256; ++w) buffer[w] = 0xBEEF0000u | pattern(w);
    m.set(kDst + 7, {0x58});
    EXPECT_EQ(WriteSector(0x0123456), 0);
    EXPECT_EQ(taskfile(kDst), (Bytes{{0x172, 0x01}, {0x173, 0x56}, {0x174, 0x34}, {0x175, 0x12},
                                     {0x176, 0xE0}, {0x177, 0x30}}));
    std::vector<uint32_t> expected;
    for (int w = 0; w < 256; ++w) expected.push_back(pattern(w));
    EXPECT_EQ(m.written_to(kDst), expected);
    EXPECT_TRUE(m.taskfile_writes_are_bytes(kDst));

    m.writes.clear();
    EXPECT_EQ(WriteSector48(0x0123456), 0);
    EXPECT_EQ(taskfile(kDst), (Bytes{{0x172, 0x00}, {0x175, 0x00}, {0x174, 0x00}, {0x173, 0x00},
                                     {0x172, 0x01}, {0x175, 0x12}, {0x174, 0x34}, {0x173, 0x56},
                                     {0x176, 0xE0}, {0x177, 0x34}}));
    EXPECT_EQ(m.written_to(kDst), expected);
}

TEST_F(SectorTest, WriteRefusedSendsNoData) {
    // ERR arrives where DRQ was awaited, so the write ends with code 4 before any data word and
    // without reading the error register.
    m.set(kDst + 7, {0x50, 0x50, 0x50, 0x50, 0x51});
    m.reads.clear();
    EXPECT_EQ(WriteSector(3), 4);
    EXPECT_TRUE(m.written_to(kDst).empty());
    for (uint16_t port : m.reads) EXPECT_NE(port, kDst + 1);
}

TEST_F(SectorTest, VerifyCounts) {
    struct Case {
        bool ext;
        uint8_t ns;
        std::vector<uint32_t> count_writes;
        uint8_t command;
    };
    // A sector count of 0 means 256. The 28-bit form writes it as 0, while the 48-bit form writes
    // the high byte and then the low byte, 1 and 0.
    const Case cases[] = {
        {false, 0, {0}, 0x40},      {false, 127, {127}, 0x40},
        {true, 0, {1, 0}, 0x42},    {true, 127, {0, 127}, 0x42},
        {true, 1, {0, 1}, 0x42},
    };
    for (const Case& c : cases) {
        m.writes.clear();
        m.set(kStatus, {0x50});
        EXPECT_EQ(c.ext ? VerifySector48(256, c.ns, 100) : VerifySector(256, c.ns, 100), 0);
        EXPECT_EQ(m.written_to(0x1F2), c.count_writes) << int(c.ns);
        EXPECT_EQ(m.written_to(0x1F7), (std::vector<uint32_t>{c.command}));
    }
}

TEST_F(SectorTest, VerifyOutcomes) {
    m.set(kStatus, {0x50, 0x50, 0x50, 0x50, 0x51});
    m.set(kSrc + 1, {0x10});
    EXPECT_EQ(VerifySector48(9, 0, 100), 4);
    EXPECT_EQ(error_reg, 0x10);

    // The verify waits use their own time-out: still busy after the command.
    m.set(kStatus, {0x50, 0x50, 0x50, 0x50, 0x80});
    // Restarting the machine clock lets the elapsed time be compared directly with the limit of
    // 300 hundredths.
    m.us = 0;
    EXPECT_EQ(VerifySector(9, 0, 300), 3);
    EXPECT_GE(hundredths(), 300u);
}

TEST(TestBit, ValueOfOneBit) {
    struct Case {
        uint32_t word;
        uint8_t bit;
        uint8_t value;
    };
    // Covers both ends of a 32-bit word and bit 16, which a 16-bit parameter would lose.
    for (const Case& c : {Case{0x8000, 15, 1}, Case{0x8000, 14, 0}, Case{1, 0, 1},
                          Case{0xFFFFFFFEu, 0, 0}, Case{0x80000000u, 31, 1}, Case{0x12345, 16, 1}}) {
        EXPECT_EQ(test_bit(c.word, c.bit), c.value) << std::hex << c.word << " bit " << int(c.bit);
    }
}

TEST_F(SectorTest, SetFeatures) {
    IDWaitTime = 150;
    m.set(kStatus, {0x50});
    EXPECT_EQ(set_features(kSrc, 0xF0, 0x03, 0x45), 0);
    // The drive is selected before the feature and its value are loaded, and EFh goes last.
    EXPECT_EQ(taskfile(kSrc), (Bytes{{0x1F6, 0xF0}, {0x1F1, 0x03}, {0x1F2, 0x45}, {0x1F7, 0xEF}}));

    struct Case {
        std::initializer_list<uint8_t> status;
        uint8_t code;
    };
    // Codes match those of the sector reads: 1 busy before the command, 2 not ready, 3 time-out
    // after it, 4 error. Only 1 and 3 must use up the whole IDWaitTime.
    for (const Case& c : {Case{{0x80}, 1}, Case{{0x50, 0x70}, 2}, Case{{0x50, 0x50, 0x50, 0x50, 0x80}, 3},
                          Case{{0x50, 0x50, 0x50, 0x50, 0x51}, 4}}) {
        m.us = 0;
        m.set(kStatus, c.status);
        EXPECT_EQ(set_features(kSrc, 0xE0, 0x03, 0x00), c.code);
        if (c.code == 1 || c.code == 3) {
            EXPECT_GE(hundredths(), 150u);
        }
    }
}

}  // namespace
}  // namespace kavro_test
