// Keys of the real terminal, as curses reports them, in BIOS codes.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "platform/console.h"
#include "platform/internal.h"

#include <curses.h>

using namespace kavro::platform;

namespace {

// Checks how terminal input becomes BIOS key codes, in which the high byte is the scan code and
// the low byte the character. Single keys go straight to decode_curses_key, with the kind curses
// returned for them. Escape sequences take two steps: escape_step finds where one ends, then
// decode_escape_sequence names its key. Both decoders return false when the input has no key to
// give.
TEST(TerminalKeys, DecodedIntoBiosCodes) {
    struct Case {
        int kind;
        uint32_t ch;
        uint16_t code;
        uint8_t shift;
    };
    const Case cases[] = {
        {OK, 27, kKeyEsc, 0},
        {OK, '\r', kKeyEnter, 0},
        {OK, '\n', kKeyEnter, 0},
        {KEY_CODE_YES, KEY_ENTER, kKeyEnter, 0},
        {OK, '\t', kKeyTab, 0},
        {OK, ' ', kKeySpace, 0},
        {OK, 127, kKeyBackspace, 0},
        {KEY_CODE_YES, KEY_BACKSPACE, kKeyBackspace, 0},
        {KEY_CODE_YES, KEY_UP, kKeyUp, 0},
        {KEY_CODE_YES, KEY_DOWN, kKeyDown, 0},
        {KEY_CODE_YES, KEY_LEFT, kKeyLeft, 0},
        {KEY_CODE_YES, KEY_RIGHT, kKeyRight, 0},
        {KEY_CODE_YES, KEY_PPAGE, kKeyPgUp, 0},
        {KEY_CODE_YES, KEY_NPAGE, kKeyPgDn, 0},
        {KEY_CODE_YES, static_cast<uint32_t>(KEY_F(1)), kKeyF1, 0},
        {KEY_CODE_YES, static_cast<uint32_t>(KEY_F(3)), kKeyF3, 0},
        {KEY_CODE_YES, static_cast<uint32_t>(KEY_F(6)), kKeyF6, 0},
        {OK, 19, kKeyCtrlS, kShiftCtrl},
        {OK, 'y', 0x1579, 0},
        {OK, 'Y', 0x1559, 0},
        {OK, 'n', 0x316E, 0},
        {OK, 'N', 0x314E, 0},
        {OK, '7', 0x0837, 0},
    };
    // The kind matters because the numbers overlap: KEY_DOWN is 0x102, which as a character is a
    // letter.
    for (const Case& c : cases) {
        KeyEvent e;
        ASSERT_TRUE(decode_curses_key(c.kind, c.ch, e)) << c.ch;
        EXPECT_EQ(e.code, c.code) << c.ch;
        EXPECT_EQ(e.shift, c.shift) << c.ch;
    }
    KeyEvent e;
    EXPECT_FALSE(decode_curses_key(KEY_CODE_YES, KEY_MOUSE, e));
}

// Sequences curses did not know, byte by byte after the Esc, as the front
// reads them: where each one ends, and its key (0: none).
TEST(TerminalKeys, EscapeSequencesEndAtTheirFinalByte) {
    struct Case {
        const char* bytes;  // after the Esc
        size_t taken;       // bytes of the sequence
        uint16_t code;
    };
    // In "[6~y" the "y" stays unread for the next key. In "[3\r" the CR is no part of the
    // sequence, so 2 bytes are taken and no key results. "[1;5B" is taken whole, yet an arrow with
    // a modifier gives no key.
    const Case cases[] = {
        {"", 0, kKeyEsc},         {"\033", 0, kKeyEsc},      {"OA", 2, kKeyUp},
        {"[A", 2, kKeyUp},        {"[1A", 3, kKeyUp},         {"OD", 2, kKeyLeft},
        {"[6~y", 3, kKeyPgDn},    {"OQ", 2, kKeyF2},          {"[1S", 3, kKeyF4},
        {"[21~", 4, 0x4400},      {"[16~", 4, 0},             {"OM", 2, kKeyEnter},
        {"[M", 2, 0},             {"OZ", 2, 0},               {"[[B", 3, kKeyF2},
        {"[[1", 2, 0},            {"[1;5B", 5, 0},            {"O5R", 3, 0},
        {"[3\r", 2, 0},          {"[ q", 3, 0},              {"x[A", 1, 0},
        {"[123456789~", 11, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        std::string seq;
        for (const char* b = c.bytes; *b; ++b) {
            // The step judges the new byte against those already accepted, so the byte is appended
            // only afterwards.
            const EscapeStep step = escape_step(seq, static_cast<uint8_t>(*b));
            // A byte that is not part is left out of the sequence, while the one that completes it
            // is kept.
            if (step == EscapeStep::NotPart) break;
            seq += *b;
            if (step == EscapeStep::Done) break;
        }
        EXPECT_EQ(seq.size(), c.taken);
        KeyEvent e;
        EXPECT_EQ(decode_escape_sequence(seq, e), c.code != 0);
        // Without a key only the false return is checked, not what the event holds.
        if (c.code != 0) {
            EXPECT_EQ(e.code, c.code);
        }
    }
}

TEST(TerminalKeys, OtherCharactersArriveAsTheirCodePage437Code) {
    const char* old = std::setlocale(LC_CTYPE, nullptr);
    // Copied because a later setlocale call may overwrite the string it returned.
    std::string saved = old ? old : "C";
    if (!std::setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "no UTF-8 locale";
    KeyEvent e;
    EXPECT_TRUE(decode_curses_key(OK, 0x00E9, e));  // é
    // Scan code 0 with character 82h, the place of this letter in code page 437.
    EXPECT_EQ(e.code, 0x0082);
    EXPECT_FALSE(decode_curses_key(OK, 0x20AC, e));  // no euro sign in 437
    // The locale belongs to the whole process, so the old one is put back for the tests that
    // follow.
    std::setlocale(LC_CTYPE, saved.c_str());
}

}  // namespace
