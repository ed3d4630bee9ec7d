/*
 * Gives the copy tests a simulated PC in a temporary directory and reads back what a copy left
 * there. SetUp clears the options and traps; a test may then set src_content, the defects or the
 * extra drive lines, which make_machine writes into the machine description before loading it. The
 * loaded machine is wrapped in Watch, which passes port and BIOS calls on, records source commands
 * and can press Esc or crash at a chosen sector. set_range or new_series_file comes after
 * make_machine, because both replace the size it sets. TearDown puts the engine's globals back,
 * since they outlive each test.
 */
#include "copy/engine_fixture.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/console.h"
#include "platform/hardware.h"
#include "sim/sim.h"

namespace kavro_test {

using namespace kavro;
namespace fs = std::filesystem;

// A 28-bit address cannot reach 0xFFFFFFFF, so this value keeps the trap off for taskfile
// commands; the same goes for the other sector traps.
uint32_t esc_at_lba = 0xFFFFFFFF;
uint32_t esc_at_dst_lba = 0xFFFFFFFF;
// Filled from the source's command port only; reads through the BIOS are not recorded here.
std::vector<SourceCommand> source_commands;
// Reaching this sector throws Crash out of the engine before the disk sees the command.
uint32_t crash_at_lba = 0xFFFFFFFF;
bool esc_after_zone = false;

namespace {

// Forwards everything to the simulated PC and watches the source's and the
// destination's taskfiles (28-bit form) for the command that names a chosen
// sector; keeps the source's sector commands.
class Watch final : public platform::Machine {
public:
    // The inner machine is not owned and must outlive this object.
    explicit Watch(platform::Machine* inner) : m_(inner) {}
    uint32_t in(uint16_t p, platform::PortWidth w) override { return m_->in(p, w); }
    void out(uint16_t p, platform::PortWidth w, uint32_t value) override {
        // The registers watched here are written as bytes; wider writes pass straight through.
        if (w != platform::PortWidth::byte) return m_->out(p, w, value);
        const uint8_t v = static_cast<uint8_t>(value);
        // Keeps the last value of the four address registers, so that the address is known when
        // the command byte arrives. 34h, 12h, 00h, E0h give sector 1234h.
        if (p >= 0x1F3 && p <= 0x1F6) lba_[p - 0x1F3] = v;
        if (p == 0x1F2) count_ = v;
        if (p >= 0x173 && p <= 0x176) dst_lba_[p - 0x173] = v;
        // Sets exit_bit and still forwards the command, so the destination carries it out.
        if (p == 0x177 && lba_of(dst_lba_) == esc_at_dst_lba) exit_bit = 1;
        // Waits for the first source command after exit_bit has become 2, then fires once and
        // disarms itself.
        if (p == 0x1F7 && esc_after_zone && exit_bit == 2) {
            reread_bit = 2;
            exit_bit = 1;
            esc_after_zone = false;
        }
        // SET FEATURES (EFh) and IDENTIFY DEVICE (ECh) name no sector, so the address registers
        // mean nothing for them.
        if (p == 0x1F7 && v != 0xEF && v != 0xEC) {
            const uint32_t lba = lba_of(lba_);
            // A sector count of 0 stands for 256 in a 28-bit command. The entry is made before the
            // crash check, so the command that crashed is the last one in the list.
            source_commands.push_back({v, lba, count_ == 0 ? 256u : count_});
            if (lba == crash_at_lba) throw Crash{};
            if (lba == esc_at_lba) exit_bit = 1;
        }
        m_->out8(p, v);
    }
    void ins16(uint16_t p, uint16_t* d, size_t n) override { m_->ins16(p, d, n); }
    platform::PciPresence pci_bios_present() override { return m_->pci_bios_present(); }
    bool pci_find_class(uint32_t c, uint16_t i, uint16_t& b) override { return m_->pci_find_class(c, i, b); }
    bool pci_read_dword(uint16_t b, uint8_t o, uint32_t& v) override { return m_->pci_read_dword(b, o, v); }
    platform::EddCheck edd_check(uint8_t d) override { return m_->edd_check(d); }
    uint8_t edd_get_parameters(uint8_t d, uint8_t* r, bool& c) override { return m_->edd_get_parameters(d, r, c); }
    uint8_t edd_read(uint8_t d, const uint8_t* p) override {
        // The low 32 bits of the start sector in the disk address packet, lowest byte first. Only
        // the start is compared: a block that merely contains the chosen sector does not trip the
        // trap.
        const uint32_t lba = p[8] | p[9] << 8 | p[10] << 16 | uint32_t(p[11]) << 24;
        if (lba == crash_at_lba) throw Crash{};
        if (lba == esc_at_lba) exit_bit = 1;
        return m_->edd_read(d, p);
    }
    uint8_t edd_write(uint8_t d, const uint8_t* p) override { return m_->edd_write(d, p); }
    uint8_t bios_disk_sync(uint8_t d) override { return m_->bios_disk_sync(d); }
    uint16_t peek16(uint16_t s, uint16_t o) override { return m_->peek16(s, o); }
    void serial_init(uint8_t i, uint8_t p) override { m_->serial_init(i, p); }
    bool apm_call(uint16_t a, uint16_t b, uint16_t c) override { return m_->apm_call(a, b, c); }
    uint64_t now_us() override { return m_->now_us(); }
    void wait_us(uint64_t us) override { m_->wait_us(us); }
    void idle() override { m_->idle(); }
    uint32_t start_time_of_day() override { return m_->start_time_of_day(); }
    platform::DmaArea dma_region(int i) override { return m_->dma_region(i); }
    platform::DmaArea prd_area() override { return m_->prd_area(); }
    void shutdown() override { m_->shutdown(); }

private:
    // The fourth register holds address bits 24 to 27 in its low half; the mask drops the drive
    // and mode bits above them.
    static uint32_t lba_of(const uint8_t* r) {
        return r[0] | r[1] << 8 | r[2] << 16 | uint32_t(r[3] & 0x0F) << 24;
    }
    platform::Machine* m_;
    uint8_t lba_[4] = {};
    uint8_t count_ = 0;
    uint8_t dst_lba_[4] = {};
};

}  // namespace

// Lets a failed comparison of records print readable values.
std::ostream& operator<<(std::ostream& os, const SeriesRecord& r) {
    char b[64];
    std::snprintf(b, sizeof b, "{%02Xh, %u, %u}", r.type, r.first, r.second);
    return os << b;
}

void EngineTest::SetUp() {
    // mkdtemp writes the final name into this array, so it cannot be a string constant.
    char tmpl[] = "/tmp/kavro-copy-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    fs::create_directory(dir + "/series");
    set_drive_root(dir);
    textattr(0x07);
    clrscr();
    keyboard().buffer.clear();
    set_tick_handler(nullptr);
    esc_at_lba = crash_at_lba = esc_at_dst_lba = 0xFFFFFFFF;
    esc_after_zone = false;
    source_commands.clear();
    overlap_copy = 1;
    // On by default: dst_sector then gives the drive time to finish before it reads the image.
    settle_dst = true;
    src_extra.clear();
    dst_defects.clear();
    dst_extra.clear();
    src_content.clear();
}

void EngineTest::TearDown() {
    set_tick_handler(nullptr);
    // Order matters: the machine is uninstalled first, then the Watch goes, and last the simulated
    // PC it points to.
    install_machine(nullptr);
    machine.reset();
    sim_machine.reset();
    if (file_log) {
        std::fclose(file_log);
        file_log = nullptr;
    }
    if (pitlog0) {
        std::fclose(pitlog0);
        pitlog0 = nullptr;
    }
    // Back to the start values for the next test.
    exit_bit = 0;
    reread_bit = 0;
    already_copy = 0;
    error_count = current_errors = current_jumps = 0;
    error_ck = 0;
    error_block = 0;
    temp = 0;
    precent = old_precent = 0;
    non_ready = 0;
    nast = saver = 1;
    position = 0;
    rest_armed = 0;
    range_done = 0;
    print_on = 0;
    jump1 = 0;
    jump_auto = 0;
    retries = 1;
    read_command = 0;
    only_PIO_copy_bit = 0;
    pitlog_ignore_bit = 1;
    new_session = 0;
    sector_shl = 0;
    lba48 = 0;
    reverse_bit = 0;
    std::strcpy(log_file, "none");
    std::strcpy(ASCII_file, "none");
    std::memset(status_cur, 0, sizeof status_cur);
    std::memset(error_cur, 0, sizeof error_cur);
    std::memset(scan_table, 0, sizeof scan_table);
    std::error_code ec;
    // After a failure the directory stays, so that images, series files and the machine
    // description can be examined.
    if (!HasFailure()) fs::remove_all(dir, ec);
}

// Makes each sector recognizable: byte i is the low byte of s * 131 + i * 7 + s / 256, and the
// first four bytes are then replaced by the sector number. Sector 0 is not blank either, as its
// byte 4 is 28.
void EngineTest::pattern(uint32_t s, uint8_t* out) {
    for (int i = 0; i < 512; ++i) out[i] = static_cast<uint8_t>((s * 131u + static_cast<uint32_t>(i) * 7u + (s >> 8)) & 0xFF);
    std::memcpy(out, &s, 4);
}

void EngineTest::make_machine(const MachineOptions& o) {
    opts = o;
    // With src_content set, the drive describes its own content and no image is written.
    if (src_content.empty()) {
        std::ofstream img(dir + "/src.img", std::ios::binary);
        uint8_t b[512];
        for (uint32_t s = 0; s < o.sectors; ++s) {
            pattern(s, b);
            img.write(reinterpret_cast<const char*>(b), 512);
        }
    }
    {
        // The inner block closes both streams, so the defect lists are complete on disk before the
        // machine is loaded.
        std::ofstream d(dir + "/src.defects");
        d << o.defects;
        std::ofstream w(dir + "/dst.defects");
        w << dst_defects;
    }
    std::ostringstream t;
    t << "clock = \"virtual\"\n\n";
    // The lowest bit of the fifth base address marks I/O space, so C001h means ports from C000h.
    // The engine gets C000h for the primary channel and C008h for the secondary one below.
    t << "[[controller]]\nname = \"ide0\"\nclass = 0x01018A\nbars = [0x1F1, 0, 0, 0, 0xC001]\n\n";
    if (o.src == Disk::ata)
        t << "[[drive]]\nname = \"src\"\nat = \"ide0 primary master\"\nmodel = \"UNIT SOURCE\"\n"
          << "serial = \"UNITSRC1\"\nsectors = " << o.sectors
          << "\ncontent = \"" << (src_content.empty() ? "image:src.img" : src_content)
          << "\"\ndefects = \"src.defects\"\n" << src_extra << "\n";
    if (o.dst == Disk::ata)
        t << "[[drive]]\nname = \"dst\"\nat = \"ide0 secondary master\"\nmodel = \"UNIT DEST\"\n"
          << "serial = \"UNITDST1\"\nsectors = " << o.sectors << "\ncontent = \"blank:dst.img\"\n"
          << "defects = \"dst.defects\"\n" << dst_extra << "\n";
    if (o.src == Disk::bios)
        t << "[[biosdisk]]\nnumber = 0x80\ncontent = \"image:src.img\"\nsectors = " << o.sectors
          << "\ndefects = \"src.defects\"\n\n";
    if (o.dst == Disk::bios)
        t << "[[biosdisk]]\nnumber = " << (o.src == Disk::bios ? "0x81" : "0x80")
          << "\ncontent = \"blank:dst.img\"\nsectors = " << o.sectors << "\ndefects = \"dst.defects\"\n\n";
    {
        std::ofstream m(dir + "/machine.toml");
        m << t.str();
    }
    sim::LoadResult r = sim::load_machine_file(dir + "/machine.toml");
    ASSERT_TRUE(r.error.empty()) << r.error;
    sim_machine = std::move(r.machine);
    // The Watch holds a plain pointer to sim_machine, which must therefore stay in place while it
    // is installed.
    machine = std::make_unique<Watch>(sim_machine.get());
    install_machine(machine.get());

    if (o.src == Disk::ata) {
        base0 = 0x1F0;
        device0 = 0xE0;
        PCI_REG0 = 0xC000;
    } else {
        base0 = 0x80;
        device0 = 0;
        PCI_REG0 = 0;
    }
    if (o.dst == Disk::ata) {
        base1 = 0x170;
        device1 = 0xE0;
        PCI_REG1 = 0xC008;
    } else {
        // Must agree with the number written into the description: a BIOS destination is 81h
        // beside a BIOS source and otherwise 80h.
        base1 = o.src == Disk::bios ? 0x81 : 0x80;
        device1 = 0;
        PCI_REG1 = 0;
    }
    bit0 = bit1 = 5;
    // A BIOS disk has a PCI_REG of 0, so one of them is enough to bring the block down from 256 to
    // 127 sectors.
    block_size = (PCI_REG0 && PCI_REG1) ? 256 : 127;
    // Hundredths of a second: 10, 2 and 60 seconds.
    CopyOneWaitTime = 1000;
    CopyBlockWaitTime = 200;
    ReadyWaitTime = 6000;
    power_off_sec = 0;
    current_port = 0;
    // The number of the last sector, not a count: 1000 sectors give 999.
    default_size = o.sectors - 1;
    size = default_size;
    map_geometry();
    cur_x = 1;
    cur_y = 6;
    initial_time = remain_last_time = GetTime();
}

// begin is where copying starts, in either direction; nothing is swapped here for a reverse range.
// Replaces the size set by make_machine.
void EngineTest::set_range(uint32_t begin, uint32_t end, bool reverse) {
    reverse_bit = reverse ? 1 : 0;
    begin_sector = begin;
    end_sector = end;
    last_sector = begin;
    current_sector = begin;
    size = end;
}

void EngineTest::new_series_file(uint32_t begin, uint32_t end, bool reverse) {
    set_range(begin, end, reverse);
    new_session = 2;
    // Relative to the drive root, where SetUp has created the series directory.
    std::strcpy(pitlog_name, "series/TEST.000");
    create_series_file(pitlog_name, reverse ? kRecordReverse : kRecordForward);
}

std::vector<uint8_t> EngineTest::dst_sector(uint32_t s) const {
    // A single-sector write completes on the drive's own time.
    if (machine && settle_dst) {
        machine->wait_us(200000);
        machine->in8(opts.dst == Disk::ata ? 0x177 : 0x1F7);
    }
    std::vector<uint8_t> b(512, 0);
    std::ifstream f(dir + "/dst.img", std::ios::binary);
    // Widened before the multiplication; in 32 bits the offset would wrap from sector 8388608 on.
    f.seekg(static_cast<std::streamoff>(s) * 512);
    f.read(reinterpret_cast<char*>(b.data()), 512);
    // A sector past the end of the image, or a missing image, reads as zeros and so counts as
    // blank.
    if (!f) std::fill(b.begin(), b.end(), 0);
    return b;
}

bool EngineTest::copied(uint32_t s) const {
    uint8_t want[512];
    pattern(s, want);
    return std::memcmp(dst_sector(s).data(), want, 512) == 0;
}

bool EngineTest::blank(uint32_t s) const {
    const std::vector<uint8_t> b = dst_sector(s);
    for (uint8_t c : b)
        if (c != 0) return false;
    return true;
}

// A record is nine bytes: a type and two 32-bit numbers, highest byte first. C0 00 00 00 0A 00 00
// 00 14 gives type C0h, 10 and 20. An incomplete record at the end is dropped.
std::vector<SeriesRecord> EngineTest::records(const std::string& path) const {
    std::vector<SeriesRecord> out;
    std::ifstream f(dir + "/" + path, std::ios::binary);
    uint8_t r[9];
    while (f.read(reinterpret_cast<char*>(r), 9)) {
        auto be = [&](int i) {
            return uint32_t(r[i]) << 24 | uint32_t(r[i + 1]) << 16 | uint32_t(r[i + 2]) << 8 | r[i + 3];
        };
        out.push_back({r[0], be(1), be(5)});
    }
    return out;
}

// Counts sectors that the series file does not list as open although the destination lacks their
// data. first receives the lowest of them and is left untouched when the result is 0.
uint32_t EngineTest::false_claims(const std::string& path, uint32_t sectors, uint32_t& first) const {
    std::vector<bool> listed(sectors, false);
    const auto r = records(path);
    // Starts at 1 because the first record describes the series and lists no sectors.
    for (size_t i = 1; i < r.size(); ++i) {
        // Only type C0h spans a range; any other record stands for its first sector alone.
        uint32_t lo = r[i].first, hi = r[i].type == 0xC0 ? r[i].second : r[i].first;
        // A range may be stored from high to low, and the loop below needs it ascending.
        if (lo > hi) std::swap(lo, hi);
        for (uint32_t x = lo; x <= hi && x < sectors; ++x) listed[x] = true;
    }
    uint32_t lost = 0;
    for (uint32_t x = 0; x < sectors; ++x) {
        // Listed sectors are skipped without reading the destination.
        if (listed[x] || copied(x)) continue;
        if (lost++ == 0) first = x;
    }
    return lost;
}

void EngineTest::write_file(const std::string& name, const std::vector<uint8_t>& bytes) const {
    std::ofstream f(dir + "/" + name, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string EngineTest::read_text(const std::string& name) const {
    std::ifstream f(dir + "/" + name, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Screen positions count from 1, string positions from 0.
std::string EngineTest::text_at(int x, int y, int len) {
    return screen().row_text(y).substr(static_cast<size_t>(x - 1), static_cast<size_t>(len));
}

// The cells are indexed row first and from 0, hence the swapped order and the two subtractions.
uint8_t EngineTest::attr_at(int x, int y) { return screen().cells[y - 1][x - 1].attr; }

}  // namespace kavro_test
