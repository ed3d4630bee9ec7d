/*
 * Sets up a scratch directory holding disk images, defect lists and a machine.toml, turns a test's
 * editor choices into a script of keystrokes, runs the program on both and hands what is left to
 * the checker. prepare() comes first, since it creates the directory and files that the rest work
 * in. A field changed later reaches the program only after write_machine_toml() is called again.
 * The same EditorChoices feed the keystrokes and the checker's settings, so session_keys() and
 * settings() have to agree on what an untouched choice means.
 */
#include "scenario/copy_scenario.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>

namespace kavro_test {

namespace {

// The crash tests look for CHKSRC01.000 and CHKSRC01.001, so a new serial means new file names
// there.
constexpr const char* kSourceSerial = "CHKSRC01";

// A count of 0 adds nothing, which session_keys() relies on when an entry index is 0.
void add(std::vector<std::string>& keys, const std::string& k, int times = 1) {
    for (int i = 0; i < times; ++i) keys.push_back(k);
}

// A number item: clear what stands there, type the new value, leave it.
void number_item(std::vector<std::string>& keys, const std::string& fkey, uint64_t value) {
    add(keys, fkey);
    // Eleven presses clear up to eleven characters; anything longer would leave digits in front of
    // the new value.
    add(keys, "Backspace", 11);
    keys.push_back("type \"" + std::to_string(value) + "\"");
    add(keys, "Enter");
}

// This flips the item instead of setting it, so it suits only choices that differ from what the
// editor starts with.
void toggle_item(std::vector<std::string>& keys, const std::string& fkey) {
    add(keys, fkey);
    add(keys, "Space");
    add(keys, "Enter");
}

}  // namespace

// Last sector that both disks have. A dst_sectors of 0 means the same size as the source; 20000
// against 12000 gives 11999.
uint64_t CopyMachine::disk_last() const {
    const uint64_t d = dst_sectors ? dst_sectors : sectors;
    return (d < sectors ? d : sectors) - 1;
}

// Legacy devices are listed first, then BIOS disks by drive number; the
// source is always the first of its kind here.
int CopyMachine::src_entry() const {
    return dst_listed_first || (src_kind == DiskKind::bios && dst_kind == DiskKind::ata) ? 1 : 0;
}
// The list holds just the two disks, so the destination takes whichever place the source leaves.
int CopyMachine::dst_entry() const { return 1 - src_entry(); }

bool CopyMachine::prepare() {
    if (dir.empty()) dir = make_temp_dir(tag);
    else ::mkdir(dir.c_str(), 0755);
    if (dir.empty()) return false;
    ::mkdir((dir + "/series").c_str(), 0755);
    ::mkdir((dir + "/configs").c_str(), 0755);
    // With src_content set the machine reads that instead, and no image is made.
    if (src_content.empty() && !make_source_image(src_image(), sectors, seed, image_from)) return false;
    // Written even when empty, because machine.toml names a defect list for each disk.
    write_file(defect_file(), defects);
    write_file(dst_defect_file(), dst_defects);
    write_machine_toml();
    return true;
}

void CopyMachine::write_machine_toml() const {
    // A complete machine_toml wins: clock, the extras and the disk kinds then have no effect on
    // the file.
    if (!machine_toml.empty()) {
        write_file(dir + "/machine.toml", machine_toml);
        return;
    }
    std::ostringstream t;
    // top_extra has to stand before the first table header, or TOML would take its keys as part of
    // that table.
    t << "clock = \"" << clock << "\"\n" << top_extra << "\n";
    t << "[[controller]]\nname = \"ide0\"\nclass = 0x01018A\nbars = [0x1F1, 0, 0, 0, 0xC001]\n\n";
    const uint64_t dsec = dst_sectors ? dst_sectors : sectors;
    const std::string src = src_content.empty() ? "image:src.img" : src_content;
    if (src_kind == DiskKind::ata)
        t << "[[drive]]\nname = \"src\"\nat = \"ide0 primary master\"\nmodel = \"CHK SOURCE\"\nserial = \""
          << kSourceSerial << "\"\nsectors = " << sectors << "\ncontent = \"" << src << "\"\n"
          << "defects = \"src.defects\"\n" << src_extra << "\n";
    if (dst_kind == DiskKind::ata)
        t << "[[drive]]\nname = \"dst\"\nat = \"ide0 secondary master\"\nmodel = \"CHK DESTINATION\"\n"
          << "serial = \"CHKDST01\"\nsectors = " << dsec << "\ncontent = \"" << dst_content << "\"\n"
          << "defects = \"dst.defects\"\n" << dst_extra << "\n";
    if (src_kind == DiskKind::bios)
        t << "[[biosdisk]]\nnumber = 0x80\ncontent = \"" << src << "\"\nsectors = " << sectors
          << "\ndefects = \"src.defects\"\n" << src_extra << "\n";
    if (dst_kind == DiskKind::bios)
        t << "[[biosdisk]]\nnumber = " << (src_kind == DiskKind::bios ? "0x81" : "0x80")
          << "\ncontent = \"" << dst_content << "\"\nsectors = " << dsec << "\ndefects = \"dst.defects\"\n"
          << dst_extra << "\n";
    // The relay refers to the drive named "src", which exists only for an ATA source.
    if (relay && src_kind == DiskKind::ata) t << "[[serial]]\nport = 0x3F8\nrelay = \"src\"\n\n";
    t << "[console]\nfront = \"headless\"\nscript = \"keys.txt\"\ndump = \"screen.txt\"\n";
    write_file(dir + "/machine.toml", t.str());
}

std::vector<std::string> CopyMachine::session_keys(bool continued, const EditorChoices& c) const {
    std::vector<std::string> k;
    k.push_back("wait \"Exit\"");
    // Source first, then destination; Up from the top entry stays there.
    add(k, "Down", src_entry());
    add(k, "Enter");
    add(k, "Up", 8);
    add(k, "Down", dst_entry());
    add(k, "Enter");
    // Down stops on Exit; the series entries are just above it.
    add(k, "Down", 12);
    // From Exit, one step up continues a series and two steps up start a new one.
    add(k, "Up", continued ? 1 : 2);
    add(k, "Enter");
    k.push_back("wait \"Select configuration: \"");
    add(k, "Down");
    add(k, "Enter");
    k.push_back("wait \"[CTRL+S]\"");

    // The editor opens on Copying, or on Processing of defects when a BIOS
    // disk takes part (Commands of reading is then out of reach).
    const bool bios = bios_involved();
    int panel = bios ? 2 : 0;
    // Moves by Right alone around a ring of five panels, keeping panel in step with the screen.
    // With a BIOS disk panel 1 is passed over, so going from 0 to 2 takes one press; asking for
    // panel 1 would then loop forever, hence the !bios test below.
    auto go = [&](int target) {
        while (panel != target) {
            add(k, "Right");
            panel = (panel + 1) % 5;
            if (bios && panel == 1) panel = 2;
        }
    };

    go(0);
    // For first and last a negative value means untouched, as 0 is a real sector; retries, jump
    // and the time-out use 0 for that.
    if (c.first >= 0) number_item(k, "F1", uint64_t(c.first));
    if (c.last >= 0) number_item(k, "F2", uint64_t(c.last));
    if (c.shift) toggle_item(k, "F3");
    if (c.reverse) toggle_item(k, "F4");
    if (continued && c.read_defects_again) toggle_item(k, "F5");
    if ((c.read_command >= 0 || c.pio_blocks) && !bios) {
        go(1);
        if (c.read_command >= 0) {
            std::string fkey = "F";
            // Methods count from 0 and keys from 1, so read_command 2 presses F3.
            fkey += std::to_string(c.read_command + 1);
            toggle_item(k, fkey);
        }
        if (c.pio_blocks) toggle_item(k, "F5");
    }
    if (c.retries || c.jump || c.jump_auto) {
        go(2);
        if (c.retries) number_item(k, "F1", c.retries);
        if (c.jump) number_item(k, "F2", c.jump);
        if (c.jump_auto) toggle_item(k, "F2");
    }
    if (c.sector_timeout_s) {
        go(3);
        number_item(k, "F2", c.sector_timeout_s);
    }
    if (!c.log_file.empty() || (!continued && c.series_file)) {
        go(4);
        if (!c.log_file.empty()) {
            add(k, "F1");
            add(k, "Backspace", 30);
            k.push_back("type \"" + c.log_file + "\"");
            add(k, "Enter");
        }
        if (!continued && c.series_file) toggle_item(k, "F3");
    }
    add(k, "Ctrl+S");
    k.push_back("wait \"Save configuration Y/N: \"");
    add(k, "n");
    // Set this only when the series file to be written already exists, since the script waits for
    // the question.
    if (c.replace_series) {
        k.push_back("wait \" exists. Replace? Y/N \"");
        add(k, "y");
    }
    for (const std::string& line : c.during_copy) k.push_back(line);
    // Seconds become hundredths, so 90 gives "sleep 9000". The product is taken in 64 bits before
    // the cap, so a large value cannot wrap to a short sleep.
    if (c.long_copy_s) k.push_back("sleep " + std::to_string(std::min<uint64_t>(uint64_t(c.long_copy_s) * 100, 999999999)));
    k.push_back("wait \"Press any key to back to main window\"");
    // Taken before Enter leaves the copy's final screen for the main window.
    k.push_back("dump session.txt");
    add(k, "Enter");
    k.push_back("wait \"Exit\"");
    add(k, "Esc");
    return k;
}

ProgramRun CopyMachine::run(const std::vector<std::string>& keys) const {
    std::string text;
    for (const std::string& line : keys) text += line + "\n";
    write_file(dir + "/keys.txt", text);
    // A test may supply its own runner; it finds the keys already written in the directory.
    return runner ? runner(dir) : run_program(KAVRO_BIN, dir);
}

int CopyMachine::new_series(const EditorChoices& c) const { return run(session_keys(false, c)).status; }
int CopyMachine::continue_series(const EditorChoices& c) const { return run(session_keys(true, c)).status; }

std::string CopyMachine::current_series() const {
    std::istringstream in(read_file(dir + "/startup.cfg"));
    std::string flag, name;
    in >> flag >> name;
    // Any flag but 1, or a missing or short startup.cfg, yields an empty path.
    if (flag != "1" || name.empty()) return "";
    return dir + "/series/" + name;
}

CopySettings CopyMachine::settings(const EditorChoices& c) const {
    CopySettings s;
    s.disk_last = disk_last();
    s.range_first = c.first >= 0 ? uint64_t(c.first) : 0;
    s.range_last = c.last >= 0 ? uint64_t(c.last) : disk_last();
    // With a shift, the first sector of the range lands on destination sector 0: a range from 2000
    // moves down by 2000.
    s.sector_shl = c.shift ? s.range_first : 0;
    s.read_command = c.read_command >= 0 ? c.read_command : 0;
    s.retries = c.retries ? c.retries : 1;
    // Method 2 counts as at least two passes: 0 or 1 becomes 2, while 3 stays 3.
    if (s.read_command == 2 && s.retries < 2) s.retries = 2;
    s.sector_timeout_s = c.sector_timeout_s ? c.sector_timeout_s : 10;
    s.bios_source = src_kind == DiskKind::bios;
    s.relay = relay && src_kind == DiskKind::ata;
    return s;
}

CheckResult CopyMachine::check(const CopySettings& s) const {
    CheckInput in;
    in.source_image = src_image();
    in.defect_list = defect_file();
    in.destination_image = dst_image();
    in.destination_defect_list = dst_defect_file();
    // Looked up at each call, so after a continuation the check follows whatever startup.cfg names
    // by then.
    in.series_file = current_series();
    in.settings = s;
    return check_copy(in);
}

std::string CopyMachine::screen_text() const {
    const Dump d = screen();
    std::string t = "in " + dir + ", last screen:\n";
    for (const std::string& row : d.rows) t += row + "\n";
    return t;
}

// The directory stays for inspection once the current test has failed, even in an earlier round of
// its loop, or when the variable is set to any value.
void CopyMachine::clean_up() const {
    if (dir.empty() || ::testing::Test::HasFailure() || std::getenv("KAVRO_KEEP_SCENARIOS")) return;
    std::system(("rm -rf '" + dir + "'").c_str());
}

}  // namespace kavro_test
