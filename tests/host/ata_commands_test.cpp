// The command table's answers and the IDENTIFY decoder.
#include <gtest/gtest.h>

#include <cstring>

#include "host/ata_commands.h"

namespace ata = kavro::host::ata;
using kavro::host::Protocol;
using kavro::host::Taskfile;

namespace {

// The 256 words of IDENTIFY data handed to decode_identify. They start at zero, so a test sets
// just the words its expectations depend on.
struct Words {
    uint16_t w[256] = {};
    // Fills `count` words from word `first` with count * 2 characters, the earlier one of each
    // pair in the high byte: "AB" gives 0x4142. A shorter string is padded with spaces and a
    // longer one is cut at the field's end.
    void text(int first, int count, const char* s) {
        const size_t len = std::strlen(s);
        for (int i = 0; i < count * 2; ++i) {
            const uint8_t c = static_cast<size_t>(i) < len ? static_cast<uint8_t>(s[i]) : ' ';
            uint16_t& word = w[first + i / 2];
            word = static_cast<uint16_t>(i % 2 ? (word & 0xFF00) | c : (word & 0x00FF) | (c << 8));
        }
    }
};

TEST(AtaIdentify, CapacityModesAndEccBytes) {
    // Bit 10 of word 83 decides whether words 100-102 count: 0x4400 has it and gives 0x150000000,
    // 0x4000 lacks it and leaves 0x0056 << 16 | 0x1234. Word 88 holds the supported modes in its
    // low byte and the selected one in its high byte, the highest set bit being the mode: 0x203F
    // is 5 and 5, and no bit at all is -1. Word 22 is taken at 16 and 64, while 0 and 65 both
    // become 4.
    struct Case {
        const char* what;
        uint16_t w60, w61, w83, w100, w101, w102;
        uint16_t w88, w22;
        uint64_t sectors;
        int supported, selected;
        uint16_t ecc;
    } cases[] = {
        {"48-bit capacity", 0xFFFF, 0x0FFF, 0x4400, 0x0000, 0x5000, 0x0001, 0x203F, 16,
         0x150000000ull, 5, 5, 16},
        {"48-bit not supported: words 60-61", 0x1234, 0x0056, 0x4000, 0x0000, 0x5000, 0x0001, 0x0407, 0,
         0x561234, 2, 2, 4},
        {"48-bit words zero: words 60-61", 0x1000, 0x0000, 0x4400, 0, 0, 0, 0x0000, 65, 0x1000, -1, -1, 4},
        {"mode 6 supported, none selected", 100, 0, 0, 0, 0, 0, 0x007F, 64, 100, 6, -1, 64},
    };
    for (const Case& c : cases) {
        Words id;
        id.w[60] = c.w60;
        id.w[61] = c.w61;
        id.w[83] = c.w83;
        id.w[100] = c.w100;
        id.w[101] = c.w101;
        id.w[102] = c.w102;
        id.w[88] = c.w88;
        id.w[22] = c.w22;
        const ata::IdentifyInfo info = ata::decode_identify(id.w);
        EXPECT_EQ(info.sectors, c.sectors) << c.what;
        EXPECT_EQ(info.udma_supported, c.supported) << c.what;
        EXPECT_EQ(info.udma_selected, c.selected) << c.what;
        EXPECT_EQ(info.ecc_bytes, c.ecc) << c.what;
    }
}

TEST(AtaIdentify, TextFieldsAreSwappedAndTrimmed) {
    Words id;
    id.text(27, 20, "  WDC WD800JB-00JJC0");
    id.text(10, 10, "WD-WCAM91234567");
    id.text(23, 4, "05.01C0");
    // This clears word 26, the last of the firmware field, which held the final "0" and its
    // padding. That is why the text expected below ends at "C".
    id.w[23 + 3] = 0;  // a NUL where a space belongs
    const ata::IdentifyInfo info = ata::decode_identify(id.w);
    EXPECT_EQ(info.model, "WDC WD800JB-00JJC0");
    EXPECT_EQ(info.serial, "WD-WCAM91234567");
    EXPECT_EQ(info.firmware, "05.01C");
    Words blank;
    blank.text(10, 10, "");
    EXPECT_EQ(ata::decode_identify(blank.w).serial, "");
    // From the bytes as a device sends them.
    uint8_t bytes[512] = {};
    // The bytes of a word arrive low byte first, so bytes 20 and 21 form word 10 as 0x4142, which
    // reads "AB".
    bytes[20] = 'B';
    bytes[21] = 'A';
    uint16_t words[256];
    ata::identify_words(bytes, words);
    EXPECT_EQ(ata::identify_text(words, 10, 1), "AB");
}

// The low three bits carry the mode and the bits above them the kind: 0x46 is 01000 110, Ultra DMA
// mode 6. One step past the highest mode of a kind (0x0D, 0x23, 0x47) is invalid, and then the
// mode is not checked.
TEST(AtaCommandTable, TransferModes) {
    using TM = ata::TransferMode;
    struct Case {
        uint8_t value;
        TM::Kind kind;
        int mode;
    } cases[] = {{0x00, TM::Pio, 0},          {0x01, TM::Pio, 0},          {0x08, TM::Pio, 0},
                 {0x0C, TM::Pio, 4},          {0x0D, TM::Invalid, 0},     {0x02, TM::Invalid, 0},
                 {0x20, TM::MultiwordDma, 0}, {0x22, TM::MultiwordDma, 2}, {0x23, TM::Invalid, 0},
                 {0x40, TM::UltraDma, 0},     {0x46, TM::UltraDma, 6},     {0x47, TM::Invalid, 0}};
    for (const Case& c : cases) {
        const TM t = ata::transfer_mode(c.value);
        EXPECT_EQ(t.kind, c.kind) << std::hex << int(c.value);
        if (c.kind != TM::Invalid) {
            EXPECT_EQ(t.mode, c.mode) << std::hex << int(c.value);
        }
    }
}

TEST(AtaCommandTable, AnswersInRegistersAndCounts) {
    auto tf = [](uint8_t command, uint8_t feature = 0, uint8_t count = 0, uint8_t count_hob = 0) {
        Taskfile t;
        t.command = command;
        t.feature = feature;
        t.count = count;
        t.count_hob = count_hob;
        return t;
    };
    EXPECT_TRUE(ata::answer_in_registers(tf(0xE5)));
    EXPECT_TRUE(ata::answer_in_registers(tf(0x98)));
    // For 0xB0 the opcode alone does not decide: the feature register does, so 0xDA answers in
    // registers and 0xD0 does not.
    EXPECT_TRUE(ata::answer_in_registers(tf(0xB0, 0xDA)));
    EXPECT_FALSE(ata::answer_in_registers(tf(0xB0, 0xD0)));
    EXPECT_FALSE(ata::answer_in_registers(tf(0x20)));
    EXPECT_FALSE(ata::answer_in_registers(tf(0x91)));
    // A count of zero means the maximum: 256 for 0x20, 65536 for the 48-bit 0x24. The previous
    // count byte matters in the 48-bit form only: 2 with 1 before it is 258 for 0x25, yet 7 with 9
    // before it stays 7 for 0x20. 0xEC and 0x22 move one sector and 0xE7 none, whatever the count
    // register says.
    struct Case {
        Taskfile t;
        uint32_t sectors;
    } counts[] = {
        {tf(0x20, 0, 0), 256},     {tf(0x20, 0, 7, 9), 7},   {tf(0x24, 0, 0, 0), 65536},
        {tf(0x25, 0, 2, 1), 258},  {tf(0xEC, 0, 9), 1},      {tf(0x22, 0, 9), 1},
        {tf(0xE7, 0, 9), 0},       {tf(0xCA, 0, 16), 16},
    };
    for (const Case& c : counts) {
        const ata::CommandInfo* info = ata::command_info(c.t.command);
        ASSERT_NE(info, nullptr) << std::hex << int(c.t.command);
        EXPECT_EQ(ata::sector_count(*info, c.t), c.sectors) << std::hex << int(c.t.command);
    }
    // An opcode without a row gives a null pointer, so callers must check before they pass the row
    // to sector_count.
    EXPECT_EQ(ata::command_info(0x91), nullptr);
}

TEST(AtaCommandTable, LbaOfBothAddressings) {
    Taskfile t;
    t.device = 0xE5;
    ata::set_lba(t, false, 0x0ABCDEF1);
    EXPECT_EQ(t.device, 0xEA);  // the high nibble kept, bits 24-27 in the low one
    EXPECT_EQ(ata::lba_of(t, false), 0x0ABCDEF1u);
    ata::set_lba(t, true, 0x123456789ABCull);
    EXPECT_EQ(t.device, 0xEA);  // a 48-bit address leaves the device register
    EXPECT_EQ(ata::lba_of(t, true), 0x123456789ABCull);
}

}  // namespace
