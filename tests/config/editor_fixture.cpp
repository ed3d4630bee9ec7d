/*
 * Puts the program's globals, key queue and text screen into a known start, runs one interactive
 * routine against queued keys and leaves the result to be read off the screen cells. SetUp
 * installs a front whose key wait terminates the program and an exit hook that turns the exit into
 * an exception, which run catches. Disks and keys must be set up after SetUp, because it resets
 * the globals and empties the queue.
 */
#include "config/editor_fixture.h"

#include <cstring>
#include <filesystem>
#include <unistd.h>

#include "common/run_program.h"
#include "copy/copy.h"

namespace kavro_test {

using namespace kavro;

namespace {

class KeyListFront : public platform::Front {
public:
    void pump() override {}
    void wait_key() override { platform::terminate(kKeysOut); }
    static constexpr int kKeysOut = 77;
};

KeyListFront g_front;

[[noreturn]] void throw_on_exit(int status) { throw KeysRanOut{status}; }

// Zeroing the whole field first and copying at most n - 1 characters keeps the text terminated;
// longer text is cut. n must be at least 1.
void set_text(char* field, size_t n, const char* text) {
    std::memset(field, 0, n);
    std::strncpy(field, text, n - 1);
}

// Every value the menu, the editor and its items touch, at its start value.
void restore_start_values() {
    current_sector = 0;
    size = 0;
    default_size = 0;
    sector_shl = 0;
    reverse_bit = 0;
    pitlog_ignore_bit = 1;
    after_turn_off_bit = 0;
    read_command = 0;
    only_PIO_copy_bit = 0;
    retries = 1;
    jump1 = 0;
    jump_auto = 0;
    power_off_sec = 5;
    SATA = 0;
    real_SATA = 0;
    CopyBlockWaitTime = 2;
    CopyOneWaitTime = 10;
    ReadyWaitTime = 60;
    set_text(log_file, sizeof log_file, "none");
    set_text(ASCII_file, sizeof ASCII_file, "none");
    set_text(config_file, sizeof config_file, "none");
    new_session = 1;
    chk_series = 0;
    std::memset(pitlog_name, 0, sizeof pitlog_name);
    ext1 = 0;
    CFG_ITEMS = 2;
    menu_namec = 0;
    menuc_low = 0;
    menuc_high = 4;
    menuitemc = 0;
    option_select = 0;
    option0 = 0;
    key = 0;
    modifiers = 0;
    base0 = base1 = 0;
    device0 = device1 = 0;
    PCI_REG0 = PCI_REG1 = 0;
    lba48 = 0;
    error_count = 0;
    current_errors = 0;
    std::memset(hdd1_name, 0, sizeof hdd1_name);
    std::memset(hdd2_name, 0, sizeof hdd2_name);
    std::memset(hdd1_sn, 0, sizeof hdd1_sn);
    std::memset(hdd2_sn, 0, sizeof hdd2_sn);
}

}  // namespace

void EditorTest::SetUp() {
    char here[4096];
    ASSERT_NE(::getcwd(here, sizeof here), nullptr);
    old_dir_ = here;
    dir = make_temp_dir("config");
    ASSERT_FALSE(dir.empty());
    std::filesystem::create_directory(dir + "/configs");
    platform::set_drive_root(dir);
    restore_start_values();
    platform::keyboard().buffer.clear();
    platform::textattr(0x07);
    platform::clrscr();
    platform::install_front(&g_front);
    platform::set_exit_hook(throw_on_exit);
}

// The hook and the front go first, so an exit during the rest of the clean-up no longer throws
// KeysRanOut.
void EditorTest::TearDown() {
    platform::set_exit_hook(nullptr);
    platform::install_front(nullptr);
    platform::keyboard().buffer.clear();
    // Out of the folder before it goes, so later tests find a current directory.
    platform::set_drive_root(old_dir_);
    // With an error code, a folder that cannot be removed does not throw out of the teardown.
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

// The starting sector is not set here: it stays at the 0 that SetUp gave it.
void EditorTest::choose_two_ata_disks() {
    base0 = 0x1F0;
    device0 = 0xE0;
    PCI_REG0 = 0xC000;
    base1 = 0x170;
    device1 = 0xE0;
    PCI_REG1 = 0xC008;
    size = 5000;
    default_size = 5000;
    set_text(hdd1_name, sizeof hdd1_name, "XY 12-345 AB");
    set_text(hdd1_sn, sizeof hdd1_sn, "SN1");
    set_text(hdd2_name, sizeof hdd2_name, "DEST");
    set_text(hdd2_sn, sizeof hdd2_sn, "SN2");
    new_session = 0;
    ext1 = 2;
}

void EditorTest::make_destination_bios_disk() {
    base1 = 0x81;
    device1 = 0;
    PCI_REG1 = 0;
}

void EditorTest::keys(std::initializer_list<uint16_t> codes) {
    for (uint16_t c : codes) platform::keyboard().push(c);
}

// Reading each character as unsigned keeps codes above 127 from turning negative.
void EditorTest::type(const std::string& s) {
    for (unsigned char c : s) platform::keyboard().push(platform::key_code_for_char(c));
}

void EditorTest::ctrl_s() { platform::keyboard().push(platform::kKeyCtrlS, platform::kShiftCtrl); }

bool EditorTest::run(void (*routine)()) {
    try {
        routine();
        return true;
    } catch (const KeysRanOut& out) {
        // The hook throws for an exit with another status too; this check fails the test then, so
        // only a wait for a key counts as running out.
        EXPECT_EQ(out.status, KeyListFront::kKeysOut);
        return false;
    }
}

std::string EditorTest::text(int col, int row, int n) const {
    std::string bytes;
    // Columns and rows count from 1, the cells from 0. n counts cells, not the bytes of the UTF-8
    // result.
    for (int i = 0; i < n; ++i) bytes += static_cast<char>(platform::screen().cells[row - 1][col - 1 + i].ch);
    return platform::cp437_to_utf8(bytes);
}

int EditorTest::attr(int col, int row) const { return platform::screen().cells[row - 1][col - 1].attr; }

int EditorTest::highlighted_item_row() const {
    for (int row = 8; row <= 20; ++row)
        if (attr(5, row) == 79) return row;
    return 0;
}

}  // namespace kavro_test
