// Whole copy sessions on a small simulated machine, driven from the main
// menu through key scripts, and judged afterwards by the checker.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/run_program.h"
#include "scenario/checker.h"

namespace kavro_test {

enum class DiskKind { ata, bios };

// What the operator sets in the options editor before Ctrl+S.
struct EditorChoices {
    bool series_file = true;        // Files F3 (a new series only)
    int64_t first = -1;             // Copying F1, -1 leaves it
    int64_t last = -1;              // Copying F2
    bool shift = false;             // Copying F3: destination from sector 0
    bool reverse = false;           // Copying F4
    bool read_defects_again = false;  // Copying F5 off (continued series only)
    int read_command = -1;          // Commands of reading F1..F4
    bool pio_blocks = false;        // Commands of reading F5
    uint32_t retries = 0;           // Processing of defects F1, 0 leaves it
    uint32_t jump = 0;              // Processing of defects F2
    bool jump_auto = false;         // ... switched to "auto" with Space
    uint32_t sector_timeout_s = 0;  // Time-outs F2
    std::string log_file;           // Files F1
    // Answers Y to " Series NAME exists. Replace? Y/N ", which the session
    // then must ask.
    bool replace_series = false;
    // Script lines typed right after Ctrl+S and the save answer (e.g. sleep, Esc).
    std::vector<std::string> during_copy;
    // Machine seconds the copy may take beyond the ten minutes a wait allows.
    uint32_t long_copy_s = 0;
};

struct CopyMachine {
    std::string tag = "copy";
    uint64_t sectors = 20000;
    uint64_t dst_sectors = 0;        // 0: as large as the source
    uint32_t seed = 7;
    uint32_t image_from = 0;         // sectors below it are left as holes of the image
    std::string defects;             // the source's defect list
    std::string dst_defects;         // the destination's (write faults)
    DiskKind src_kind = DiskKind::ata, dst_kind = DiskKind::ata;
    bool dst_listed_first = false;   // the destination's drive comes before the source's in the menu
    bool relay = true;
    std::string clock = "virtual";
    std::string src_content;         // "" : an image of source_sector() made by prepare()
    std::string dst_content = "blank:dst.img";
    std::string src_extra;           // more keys for the source's [[drive]] table
    std::string dst_extra;           // more keys for the destination's table
    std::string top_extra;           // more top-level keys (before any table)
    std::string machine_toml;        // written instead of the generated description when set
    // Runs a session in `dir` (keys.txt is written); unset: kavro itself, here.
    std::function<ProgramRun(const std::string& dir)> runner;

    std::string dir;                 // made by prepare() when left empty

    // Creates the folder, the images, series/, configs/ and machine.toml.
    bool prepare();
    void write_machine_toml() const;
    std::string src_image() const { return dir + "/src.img"; }
    std::string dst_image() const { return dir + "/dst.img"; }
    std::string defect_file() const { return dir + "/src.defects"; }
    std::string dst_defect_file() const { return dir + "/dst.defects"; }
    uint64_t disk_last() const;

    // Menu positions of the two disks (legacy ATA first, then BIOS disks).
    int src_entry() const;
    int dst_entry() const;
    bool bios_involved() const { return src_kind == DiskKind::bios || dst_kind == DiskKind::bios; }

    // Script of one session from the main menu to its Esc.
    std::vector<std::string> session_keys(bool continued, const EditorChoices& c) const;
    // Runs kavro headless on `keys` (written to keys.txt).
    ProgramRun run(const std::vector<std::string>& keys) const;
    // One new or continued series; returns the exit status.
    int new_series(const EditorChoices& c) const;
    int continue_series(const EditorChoices& c) const;

    // The series file startup.cfg names ("" when there is none).
    std::string current_series() const;
    Dump screen() const { return read_dump(dir + "/screen.txt"); }
    // The copy screen as the session ended it.
    Dump session_screen() const { return read_dump(dir + "/session.txt"); }
    // The last screen as text, with the folder's name, for a failure message.
    std::string screen_text() const;
    // The checker on the current series with the given settings.
    CheckResult check(const CopySettings& s) const;
    CopySettings settings(const EditorChoices& c) const;
    // Removes the folder unless the test has failed (then it is kept to look at).
    void clean_up() const;
};

}  // namespace kavro_test
