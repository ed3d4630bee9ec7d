// A source image the user keeps read-only: it opens and reads; every write
// to it fails as that drive's write fault, and the file stays as it was.
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "sim/sim_rig.h"

namespace sim_test {
namespace {

// The checks run in a child process as an ordinary user (root may write
// any file); each problem is printed, and the exit status counts them.
int check_read_only_images() {
    // The three calls must run in this order, since giving up the user id first would take away
    // the right to change the groups. An ordinary user skips them through the short circuit.
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
        std::fprintf(stderr, "cannot leave root\n");
        return 100;
    }
    int problems = 0;
    auto expect = [&](bool ok, const std::string& what) {
        if (!ok) {
            std::fprintf(stderr, "PROBLEM: %s\n", what.c_str());
            ++problems;
        }
    };
    // Made after the change of user, so the ordinary user owns the folder and can create dst.img
    // and the descriptions in it.
    const std::string dir = kavro_test::make_temp_dir("read-only");
    const std::string original = std::string(512 * 8, 'S');
    for (const char* name : {"src.img", "usb.img", "old-dst.img"}) {
        kavro_test::write_file(dir + "/" + name, original);
        ::chmod((dir + "/" + name).c_str(), 0444);
    }
    const std::string machine = legacy_machine(drive("src", "ide0 primary master", "content = \"image:src.img\"") +
                                               drive("dst", "ide0 secondary master", "content = \"blank:dst.img\"\nsectors = 8")) +
                                "[[biosdisk]]\nnumber = 0x80\ncontent = \"image:usb.img\"\n";
    kavro_test::write_file(dir + "/machine.toml", machine);
    kavro::sim::LoadResult built = kavro::sim::load_machine_file(dir + "/machine.toml");
    expect(built.error.empty(), "loads: " + built.error);
    if (!built.machine) return problems + 1;
    Machine& m = *built.machine;

    issue28(m, kPri, 0xE0, 1, 1, 0x20);
    expect(wait_drq(m, kPri) == 0x58, "a read gives data");
    expect(m.in16(kPri) == 0x5353, "the image's data");
    // The check above took word 0, so 255 words remain of the sector's 256; the drive holds DRQ
    // until they are read.
    for (int i = 1; i < 256; ++i) m.in16(kPri);
    wait_ready(m, kPri);

    issue28(m, kPri, 0xE0, 1, 1, 0x30);  // WRITE SECTOR(S)
    // 58h is DRDY, DSC and DRQ: the drive still asks for data, and the refusal shows only after
    // the 256th word, as 51h with ERR in place of DRQ.
    expect(wait_drq(m, kPri) == 0x58, "a PIO write takes its data");
    for (int i = 0; i < 256; ++i) m.out16(kPri, 0x0000);
    expect(wait_ready(m, kPri) == 0x51, "a PIO write ends with ERR");
    expect(m.in8(kPri + 1) == 0x10, "a PIO write's error register is 10h");

    kavro::platform::DmaArea r = m.dma_region(0);
    kavro::platform::DmaArea prd = m.prd_area();
    std::memset(r.host, 0, 2 * 512);
    const uint32_t phys = r.phys;
    // One PRD entry covers the two sectors: address, byte count 1024, then bit 15 of the flags to
    // mark the end of the table.
    const uint16_t n = 2 * 512, flags = 0x8000;
    std::memcpy(prd.host, &phys, 4);
    std::memcpy(prd.host + 4, &n, 2);
    std::memcpy(prd.host + 6, &flags, 2);
    m.out32(kBm + 4, prd.phys);
    // Writing ones to bits 1 and 2 clears the old error and interrupt flags; command 0 then leaves
    // the engine stopped with its direction set from memory to drive.
    m.out8(kBm + 2, 0x06);
    m.out8(kBm, 0x00);
    issue28(m, kPri, 0xE0, 4, 2, 0xCA);  // WRITE DMA
    m.out8(kBm, 0x01);
    expect(wait_ready(m, kPri) == 0x51, "a DMA write ends with ERR");
    expect(m.in8(kPri + 1) == 0x10, "a DMA write's error register is 10h");
    m.out8(kBm, 0x00);

    std::vector<uint8_t> packet(16, 0);
    packet[0] = 0x10;
    packet[2] = 1;
    // The buffer goes in as segment:offset with offset 0, so phys must be a multiple of 16 below 1
    // MB: 12340h gives segment 1234h, stored as 34h, 12h.
    packet[6] = static_cast<uint8_t>(r.phys >> 4);
    packet[7] = static_cast<uint8_t>(r.phys >> 12);
    packet[8] = 3;
    expect(m.edd_write(0x80, packet.data()) == 0xCC, "a BIOS disk's write fails with CCh");
    expect(m.edd_read(0x80, packet.data()) == 0 && r.host[0] == 'S', "a BIOS disk reads");

    // A blank destination is written: one that cannot be is refused.
    kavro_test::write_file(dir + "/blank.toml",
                           legacy_machine(drive("dst", "ide0 secondary master", "content = \"blank:old-dst.img\"")));
    const kavro::sim::LoadResult blank = kavro::sim::load_machine_file(dir + "/blank.toml");
    expect(blank.error == "blank.toml:11: cannot open image \"old-dst.img\": Permission denied",
           "a blank image that cannot be written: " + blank.error);
    for (const char* name : {"src.img", "usb.img"})
        expect(kavro_test::read_file(dir + "/" + name) == original, std::string(name) + " unchanged");
    // The end says what was refused, on standard error.
    int pipe_fds[2];
    const int saved = ::dup(2);
    if (::pipe(pipe_fds) == 0) {
        ::dup2(pipe_fds[1], 2);
        m.shutdown();
        ::dup2(saved, 2);
        ::close(saved);
        ::close(pipe_fds[1]);
        char said[512] = {};
        // No write end is open by now, so read returns 0 instead of blocking if shutdown printed
        // nothing.
        const ssize_t got = ::read(pipe_fds[0], said, sizeof said - 1);
        ::close(pipe_fds[0]);
        // The sectors are the first refused on each image: the PIO write at 1 precedes the DMA
        // write at 4.
        expect(got > 0 && std::string(said) == "image \"src.img\": writes refused from sector 1 on: Permission denied\n"
                                               "image \"usb.img\": writes refused from sector 3 on: Permission denied\n",
               std::string("the end says: ") + said);
    }
    built.machine.reset();

    std::filesystem::remove_all(dir);
    return problems;
}

TEST(SimReadOnlyImage, ReadsAndRefusesEveryWriteAsAWriteFault) {
    EXPECT_EXIT(std::_Exit(check_read_only_images()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace sim_test
