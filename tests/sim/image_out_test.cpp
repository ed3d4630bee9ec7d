// A simulated drive written out as an image: its content sector for sector,
// none of its defects, what was written over it included.
#include <filesystem>

#include "sim/sim_rig.h"

namespace sim_test {
namespace {

TEST(SimImageOut, WritesTheContentWithoutTheDefects) {
    // The defects sit near the start, in the middle and on the last sector. The second drive names
    // no size, and its file holds three sectors.
    Rig rig(legacy_machine(drive("gen", "ide0 primary master",
                                 "content = \"synthetic:9\"\nsectors = 3000\ndefects = \"gen.defects\"") +
                           drive("img", "ide0 secondary master", "content = \"image:disk.img\"")) +
                "[[biosdisk]]\nnumber = 0x80\nsectors = 40\ncontent = \"synthetic:3\"\n",
            {{"gen.defects", "5 unc\n2047-2049 idnf\n2999 hang\n"},
             {"disk.img", std::string(512 * 2, 'A') + std::string(512, 'B')}});
    ASSERT_TRUE(rig.m) << rig.built.error;
    Machine& m = *rig;
    // A sector written through the drive is part of what it holds.
    issue28(m, kPri, 0xE0, 7, 1, 0x30);
    ASSERT_EQ(wait_drq(m, kPri), 0x58);
    for (int i = 0; i < 256; ++i) m.out16(kPri, 0x6666);
    // Waits until the sector is stored before the image is made.
    ASSERT_EQ(wait_ready(m, kPri), 0x50);

    std::string error;
    const std::string out = rig.dir + "/gen.img";
    ASSERT_TRUE(kavro::sim::write_drive_image(m, "gen", out, error)) << error;
    const std::string got = kavro_test::read_file(out);
    ASSERT_EQ(got.size(), 3000u * 512);
    for (uint32_t lba = 0; lba < 3000; ++lba) {
        // Sector 7 must show the 0x66 bytes written above. Sectors 5, 2047 to 2049 and 2999 must
        // show their synthetic content, although reads through the drive would fail or hang there.
        const std::vector<uint8_t> want = lba == 7 ? std::vector<uint8_t>(512, 0x66) : synthetic(9, lba);
        ASSERT_EQ(got.compare(lba * 512, 512, reinterpret_cast<const char*>(want.data()), 512), 0) << lba;
    }

    // A drive backed by a file must come out as an equal file, size included.
    ASSERT_TRUE(kavro::sim::write_drive_image(m, "img", rig.dir + "/copy.img", error)) << error;
    EXPECT_EQ(kavro_test::read_file(rig.dir + "/copy.img"), kavro_test::read_file(rig.dir + "/disk.img"));
    // The BIOS disk has no name in the description; it is addressed as bios80, after its number
    // 0x80.
    ASSERT_TRUE(kavro::sim::write_drive_image(m, "bios80", rig.dir + "/bios.img", error)) << error;
    const std::string bios = kavro_test::read_file(rig.dir + "/bios.img");
    ASSERT_EQ(bios.size(), 40u * 512);
    // The last of 40 sectors is number 39, so this also shows that the content runs to the end.
    const std::vector<uint8_t> last = synthetic(3, 39);
    EXPECT_EQ(bios.compare(39 * 512, 512, reinterpret_cast<const char*>(last.data()), 512), 0);

    // An unknown name is refused before a file is created, and the message lists the names that
    // would work.
    EXPECT_FALSE(kavro::sim::write_drive_image(m, "source", rig.dir + "/x.img", error));
    EXPECT_EQ(error, "no drive source (the machine has: gen, img, bios80)");
    EXPECT_FALSE(std::filesystem::exists(rig.dir + "/x.img"));
    // Here the drive exists but the directory does not, so the failure comes from opening the
    // output, and error is replaced with the host's reason.
    EXPECT_FALSE(kavro::sim::write_drive_image(m, "gen", rig.dir + "/none/x.img", error));
    EXPECT_EQ(error, "cannot write " + rig.dir + "/none/x.img: No such file or directory");
}

}  // namespace
}  // namespace sim_test
