// A simulated machine with one drive passed through to a fake disk behind
// the SG_IO layer, handed out by a test opener.
#pragma once

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/fake_ata_disk.h"
#include "sim/machine_internal.h"
#include "sim/sim_rig.h"

namespace sim_test {

using kavro_test::FakeAtaDisk;
using kavro_test::FakeSgTransport;
namespace sim = kavro::sim;
namespace host = kavro::host;

// The fake disks the opener hands out, by path.
struct FakeHostDisks {
    std::vector<std::pair<std::string, std::shared_ptr<FakeAtaDisk>>> disks;
    int opens = 0;
    bool refuse = false;
    // As O_EXCL: refused while a descriptor handed out before is open.
    bool exclusive = false;
    // Non-zero: the sector size the kernel sees (a bridge's); else the disk's own.
    uint32_t kernel_sees = 0;
    std::vector<std::weak_ptr<host::PassThroughDevice>> handed_out;
    // True once no descriptor handed out is open (within 30 s of real time).
    bool wait_all_closed() const {
        for (int i = 0; i < 30000; ++i) {
            if (std::none_of(handed_out.begin(), handed_out.end(), [](const auto& w) { return !w.expired(); }))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }
    std::shared_ptr<FakeAtaDisk> add(const std::string& path, uint32_t logical = 512) {
        auto d = std::make_shared<FakeAtaDisk>(4096 * 512 / logical, logical);
        disks.emplace_back(path, d);
        return d;
    }
    void install() {
        sim::set_device_opener([this](const std::string& path, bool, bool identify, host::PassThroughDisk& out,
                                      std::string& error) {
            ++opens;
            const bool held = std::any_of(handed_out.begin(), handed_out.end(),
                                          [](const auto& w) { return !w.expired(); });
            if (refuse || (exclusive && held)) {
                error = "cannot open " + path;
                return false;
            }
            for (size_t i = 0; i < disks.size(); ++i) {
                if (disks[i].first != path) continue;
                auto disk = disks[i].second;
                // The device keeps its disk alive for as long as a worker thread uses it.
                struct Owning final : host::PassThroughDevice {
                    std::shared_ptr<FakeAtaDisk> disk;
                    host::SatDevice sat;
                    explicit Owning(std::shared_ptr<FakeAtaDisk> d)
                        : disk(d), sat(std::make_unique<FakeSgTransport>(*d)) {}
                    host::AtaResult execute(const host::AtaCommand& c, uint8_t* data) override {
                        return sat.execute(c, data);
                    }
                };
                out.device = std::make_shared<Owning>(disk);
                handed_out.push_back(out.device);
                out.id = 0x800 + i;
                if (identify) {
                    uint8_t id[512];
                    FakeAtaDisk::identify(disk->sectors, disk->ecc_bytes, id, disk->logical);
                    for (int w = 0; w < 256; ++w) out.identify[w] = static_cast<uint16_t>(id[2 * w] | (id[2 * w + 1] << 8));
                    out.identified = true;
                }
                // As the real opener: served in the sector size the disk says it has.
                out.kernel_logical = kernel_sees ? kernel_sees : disk->logical;
                return !identify || host::serve_as_512(path, disk->logical, out, error);
            }
            error = "no such disk " + path;
            return false;
        });
    }
    ~FakeHostDisks() { sim::set_device_opener(nullptr); }
};

struct PassRig {
    FakeHostDisks host;
    std::shared_ptr<FakeAtaDisk> disk;
    std::unique_ptr<kavro::platform::Machine> owned;
    sim::SimMachine* sm = nullptr;
    std::string error;

    explicit PassRig(bool writable, bool relay = false, uint32_t logical = 512, uint32_t kernel_sees = 0) {
        disk = host.add("/dev/fake-src", logical);
        host.kernel_sees = kernel_sees;
        host.install();
        sim::MachineSpec desc;
        desc.host_clock = false;
        sim::ControllerSpec c;
        c.name = "ide0";
        c.bars[0] = 0x1F1;
        c.bars[1] = 0x3F5;
        c.bars[2] = 0x171;
        c.bars[3] = 0x375;
        c.bars[4] = 0xC001;
        desc.controllers.push_back(c);
        sim::DriveSpec d;
        d.name = "src";
        d.controller = "ide0";
        d.content = kavro::platform::parse_content("device:/dev/fake-src");
        d.writable = writable;
        desc.drives.push_back(d);
        if (relay) {
            sim::SerialSpec s;
            s.port = 0x3F8;
            s.relay = "src";
            desc.serials.push_back(s);
        }
        owned = sim::build_machine(desc, error);
        sm = static_cast<sim::SimMachine*>(owned.get());
    }
    ~PassRig() {
        if (disk) disk->open_gate();
        if (sm) sm->settle_passthrough();
        owned.reset();
    }
    kavro::platform::Machine& m() { return *owned; }
};

}  // namespace sim_test
