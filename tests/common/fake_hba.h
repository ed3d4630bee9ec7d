// A model of an AHCI HBA with one disk per port, behind the MMIO seam: it
// reads the command list, the command table and its PRDT out of a block of
// "physical" memory, as a real HBA does, and answers through the
// task-file register, the interrupt status and the received-FIS area. Its
// clock is the test's: commands take `latency_us`, the link comes up
// `link_us` after a COMRESET. Header-only.
#pragma once

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/ahci.h"

namespace kavro_test {

using namespace kavro::host::ahci;

struct FakeHba : kavro::host::Mmio {
    // Memory the HBA reaches: `phys_base` is its first byte.
    static constexpr uint32_t phys_base = 0x00200000;
    std::vector<uint8_t> memory = std::vector<uint8_t>(64 * 4096);
    uint64_t now = 0;

    struct Disk {
        bool present = true;
        std::string serial = "FAKE-AHCI-0";
        std::set<uint64_t> unc;    // reads fail with UNC here
        std::set<uint64_t> hang;   // a read here never ends: BSY until a COMRESET
        std::set<uint64_t> drop;   // the link goes down during a read here
        std::map<uint64_t, std::vector<uint8_t>> written;
    };
    struct Port {
        Disk disk;
        uint32_t clb = 0, fb = 0, is = 0, ie = 0, cmd = 0, tfd = 0x50, sig = kSigAta;
        uint32_t ssts = kDetPresent, sctl = 0, serr = 0, ci = 0;
        bool running = false, hung = false;
        bool halted = false;  // after a task file error: no command until the list is stopped
        uint64_t done_at = 0, link_at = 0;
        bool sig_pending = false;
        bool cr_sticks = false;  // the command engine does not stop
        int comresets = 0;
        int comresets_started = 0;   // given while the list was running: undefined on an HBA
        uint32_t serr_at_start = 0;  // SERR when the list was last started
        // As QEMU's: PxTFD keeps the last command's status while one runs,
        // and the command ends just as PxCI is read.
        bool stale_tfd = false;
        uint8_t last_fis[20] = {};
        uint32_t last_header = 0;
    };
    Port ports[2];
    uint32_t ghc = kGhcAe, pi = 0x3;
    uint64_t latency_us = 100, link_us = 5000;

    uint8_t* at(uint32_t phys, uint32_t bytes) {
        if (phys < phys_base || phys - phys_base + uint64_t{bytes} > memory.size()) return nullptr;
        return memory.data() + (phys - phys_base);
    }
    static uint32_t get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t{p[3]} << 24; }
    static void put32(uint8_t* p, uint32_t v) {
        for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> 8 * i);
    }

    void post_fis(Port& p, uint32_t offset, uint8_t type, uint8_t status, uint8_t error, uint64_t lba) {
        if (!(p.cmd & kCmdFre)) return;
        uint8_t* f = at(p.fb + offset, 20);
        if (!f) return;
        std::memset(f, 0, 20);
        f[0] = type;
        f[2] = status;
        f[3] = error;
        for (int i = 0; i < 3; ++i) {
            f[4 + i] = static_cast<uint8_t>(lba >> 8 * i);
            f[8 + i] = static_cast<uint8_t>(lba >> (24 + 8 * i));
        }
        f[7] = 0x40;
    }

    void signature(Port& p) {
        if (!p.sig_pending || !(p.cmd & kCmdFre) || (p.ssts & kDetMask) != kDetPresent) return;
        p.sig_pending = false;
        p.sig = kSigAta;
        p.tfd = 0x50;
        post_fis(p, kRfisD2h, kFisD2h, 0x50, 0x01, 1);
    }

    // The command in slot 0 ends now: data moved, FIS posted, registers set.
    void run(Port& p) {
        p.running = false;
        const uint8_t* h = at(p.clb, 32);
        const uint8_t* table = at(get32(h + 8), 0x80);
        const uint8_t* fis = table;
        const bool ext = fis[2] == 0x24 || fis[2] == 0x25 || fis[2] == 0x34 || fis[2] == 0x35;
        uint64_t lba = fis[4] | fis[5] << 8 | uint64_t{fis[6]} << 16;
        uint32_t count = fis[12];
        if (ext) {
            lba |= uint64_t{fis[8]} << 24 | uint64_t{fis[9]} << 32 | uint64_t{fis[10]} << 40;
            count |= uint32_t{fis[13]} << 8;
            if (count == 0) count = 65536;
        } else {
            lba |= uint64_t{fis[7] & 0x0Fu} << 24;
            if (count == 0) count = 256;
        }
        const bool write = h[0] & 0x40;
        const uint32_t prdtl = get32(h) >> 16;
        for (uint32_t s = 0; s < count && !write; ++s) {
            if (p.disk.drop.count(lba + s)) {
                p.disk.present = false;
                p.ssts = 0;
                p.tfd = 0x7F;
                p.is |= kIsPrcs;
                p.serr |= 0x00010000;
                return;
            }
            if (p.disk.hang.count(lba + s)) {
                p.hung = true;
                return;
            }
            if (p.disk.unc.count(lba + s)) {
                p.tfd = 0x4051;
                p.is |= kIsTfes;
                p.halted = true;
                post_fis(p, kRfisD2h, kFisD2h, 0x51, 0x40, lba + s);
                return;
            }
        }
        if (fis[2] == 0xEC) {  // IDENTIFY: the serial number in words 10-19
            const uint8_t* prd = table + 0x80;
            uint8_t* d = at(get32(prd), 512);
            std::memset(d, 0, 512);
            for (size_t i = 0; i < p.disk.serial.size() && i < 20; ++i) d[20 + (i ^ 1)] = p.disk.serial[i];
            put32(at(p.clb, 32) + 4, 512);
            p.tfd = 0x50;
            p.ci = 0;
            post_fis(p, kRfisPio, kFisPioSetup, 0x58, 0, 0);
            return;
        }
        // Data through the PRDT: sector n of a read holds bytes (n + i) & FF.
        uint32_t moved = 0;
        const uint32_t bytes = fis[2] == 0xEA || fis[2] == 0xE7 ? 0 : count * 512;
        for (uint32_t e = 0; e < prdtl && moved < bytes; ++e) {
            const uint8_t* prd = table + 0x80 + 16 * e;
            const uint32_t n = (get32(prd + 12) & 0x3FFFFF) + 1;
            uint8_t* d = at(get32(prd), n);
            if (!d) break;
            for (uint32_t i = 0; i < n && moved < bytes; ++i, ++moved) {
                const uint64_t sector = lba + moved / 512;
                if (write) {
                    auto& w = p.disk.written[sector];
                    w.resize(512);
                    w[moved % 512] = d[i];
                } else {
                    d[i] = static_cast<uint8_t>(sector + moved % 512);
                }
            }
        }
        uint8_t* hw = at(p.clb, 32);
        put32(hw + 4, moved);
        p.tfd = 0x50;
        p.ci = 0;
        p.is |= 1;
        post_fis(p, kRfisD2h, kFisD2h, 0x50, 0x00, lba + count - 1);
    }

    void tick(Port& p) {
        if (p.link_at && now >= p.link_at) {
            p.link_at = 0;
            if (p.disk.present) {
                p.ssts = kDetPresent;
                p.serr |= 0x04050002;  // what a link coming up leaves in SError
                signature(p);
            }
        }
        if (p.running && now >= p.done_at) run(p);
    }

    uint32_t read32(uint32_t off) override {
        if (off == kGhc) return ghc;
        if (off == kPi) return pi;
        if (off < port_base(0)) return 0;
        const uint32_t n = (off - port_base(0)) / 0x80, r = (off - port_base(0)) % 0x80;
        if (n >= 2) return 0xFFFFFFFF;
        Port& p = ports[n];
        tick(p);
        switch (r) {
        case kPxClb: return p.clb;
        case kPxFb: return p.fb;
        case kPxIs: return p.is;
        case kPxIe: return p.ie;
        case kPxCmd: return p.cmd;
        case kPxTfd: return (p.running || p.hung) && !p.stale_tfd ? 0x80 : p.tfd;
        case kPxSig: return p.sig;
        case kPxSsts: return p.ssts;
        case kPxSctl: return p.sctl;
        case kPxSerr: return p.serr;
        case kPxCi:
            if (p.stale_tfd && p.running) run(p);
            return p.ci;
        default: return 0;
        }
    }

    void write32(uint32_t off, uint32_t v) override {
        if (off == kGhc) {
            ghc = v;
            return;
        }
        if (off < port_base(0)) return;
        const uint32_t n = (off - port_base(0)) / 0x80, r = (off - port_base(0)) % 0x80;
        if (n >= 2) return;
        Port& p = ports[n];
        tick(p);
        switch (r) {
        case kPxClb: p.clb = v; break;
        case kPxFb: p.fb = v; break;
        case kPxIs: p.is &= ~v; break;
        case kPxIe: p.ie = v; break;
        case kPxSerr: p.serr &= ~v; break;
        case kPxCmd: {
            const uint32_t was = p.cmd;
            p.cmd = (v & (kCmdSt | kCmdFre | kCmdSud | kCmdPod)) | (was & (kCmdCr | kCmdFr));
            if (v & kCmdFre) p.cmd |= kCmdFr;
            else p.cmd &= ~kCmdFr;
            if (v & kCmdSt) {
                if (!(was & kCmdSt)) p.serr_at_start = p.serr;
                p.cmd |= kCmdCr;
            } else if (!p.cr_sticks) {
                p.cmd &= ~kCmdCr;
                p.ci = 0;
                p.halted = false;
                p.running = false;  // the list stops; a command in the device goes on (hung stays)
            }
            signature(p);
            break;
        }
        case kPxSctl:
            if ((p.sctl & kDetMask) == kDetComreset && (v & kDetMask) == 0) {
                ++p.comresets;
                p.hung = false;
                p.running = false;
                p.ci = 0;
                p.tfd = 0x80;
                p.sig_pending = true;
                p.link_at = now + link_us;
            } else if ((v & kDetMask) == kDetComreset) {
                p.ssts = 0;
                if (p.cmd & kCmdSt) ++p.comresets_started;
            }
            p.sctl = v;
            break;
        case kPxCi:
            if ((p.cmd & kCmdSt) && (v & 1) && !p.halted) {
                p.ci |= 1;
                p.running = true;
                p.done_at = now + latency_us;
                const uint8_t* h = at(p.clb, 32);
                p.last_header = get32(h);
                std::memcpy(p.last_fis, at(get32(h + 8), 20), 20);
            }
            break;
        default: break;
        }
    }
};

}  // namespace kavro_test
