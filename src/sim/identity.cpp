// What a modelled drive says of itself: its IDENTIFY DEVICE data and its
// SMART data and thresholds.
#include <algorithm>
#include <cstring>

#include "sim/machine_internal.h"

namespace kavro::sim {

namespace {

void put16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

void put_ata_string(uint8_t* out, int first_word, int words, const std::string& text) {
    for (int i = 0; i < words * 2; ++i) {
        const char c = i < static_cast<int>(text.size()) ? text[static_cast<size_t>(i)] : ' ';
        out[first_word * 2 + (i ^ 1)] = static_cast<uint8_t>(c);
    }
}

// The last byte of a 512-byte structure that makes all of it sum to zero.
uint8_t checksum(const uint8_t* out) {
    uint8_t sum = 0;
    for (int i = 0; i < 511; ++i) sum = static_cast<uint8_t>(sum + out[i]);
    return static_cast<uint8_t>(-sum);
}

}  // namespace

// The geometry a drive of any size reports: 16 heads, 63 sectors a track,
// at most 16383 cylinders.
constexpr uint16_t kHeadsGiven = 16, kSectorsPerTrackGiven = 63, kMaxCylinders = 16383;
constexpr uint16_t kCycleNs = 120;  // the fastest DMA and PIO cycles

void build_identify(const SimDrive& d, uint8_t* out) {
    using namespace host::ata::identify;
    std::memset(out, 0, 512);
    auto w = [out](int word, uint16_t v) { put16(out + word * 2, v); };
    const uint64_t s = d.disk.sectors;
    const uint16_t cyl = static_cast<uint16_t>(
        std::min<uint64_t>(s / (kHeadsGiven * kSectorsPerTrackGiven), kMaxCylinders));
    w(kGeneral, kFixedDevice);
    w(kCylinders, cyl);
    w(kHeads, kHeadsGiven);
    w(kSectorsPerTrack, kSectorsPerTrackGiven);
    put_ata_string(out, kSerial, kSerialWords, d.desc.serial);
    put_ata_string(out, kFirmware, kFirmwareWords, d.desc.firmware);
    put_ata_string(out, kModel, kModelWords, d.desc.model);
    w(kMultiple, kMultipleMax16);
    w(kCapabilities, kCapLba | kCapDma);
    w(kCapabilities2, kWordValid);
    w(kPioTiming, kPioTimingMode2);
    w(kFieldsValid, kWords54To58Valid | kWords64To70Valid | kWord88Valid);
    w(kCurrentCylinders, cyl);
    w(kCurrentHeads, kHeadsGiven);
    w(kCurrentSectorsPerTrack, kSectorsPerTrackGiven);
    const uint32_t chs = uint32_t{cyl} * kHeadsGiven * kSectorsPerTrackGiven;
    w(kCurrentCapacity, static_cast<uint16_t>(chs));
    w(kCurrentCapacity + 1, static_cast<uint16_t>(chs >> 16));
    const uint32_t lba28 = static_cast<uint32_t>(std::min<uint64_t>(s, kLba28Max));
    w(kSectors28, static_cast<uint16_t>(lba28));
    w(kSectors28 + 1, static_cast<uint16_t>(lba28 >> 16));
    w(kMultiwordDma, kMultiwordDma0To2);
    w(kPioModes, kPio3And4);
    for (int i = 0; i < kCycleTimeWords; ++i) w(kCycleTimes + i, kCycleNs);
    w(kMajorVersion, kAta1To6);
    w(kCommandSets1, kNopFeature | kSmartFeature);
    w(kCommandSets, kWordValid | kLba48Supported);
    w(kCommandSetsDefault, kWordValid);
    w(kEnabled1, static_cast<uint16_t>(kWordValid | (d.smart_enabled ? kSmartFeature : 0)));
    w(kEnabled2, kLba48Supported);
    w(kEnabledDefault, kWordValid);
    uint16_t udma = static_cast<uint16_t>((1u << (d.desc.udma + 1)) - 1);
    if (d.udma_selected >= 0) udma = static_cast<uint16_t>(udma | (1u << (d.udma_selected + kUdmaSelectedShift)));
    w(kUdma, udma);
    for (int i = 0; i < 4; ++i) w(kSectors48 + i, static_cast<uint16_t>(s >> (16 * i)));
    out[kIntegrity * 2] = kIntegritySignature;
    out[kIntegrity * 2 + 1] = checksum(out);
}

// SMART READ DATA: the attribute table, then the drive's off-line and
// self-test figures at their byte offsets.
constexpr uint16_t kSmartRevision = 0x0010;
constexpr size_t kAttributes = 30, kAttributeBytes = 12, kTableAt = 2;
constexpr size_t kOfflineStatus = 362, kOfflineSeconds = 364, kOfflineCapability = 367;
constexpr size_t kSmartCapability = 368, kErrorLogging = 370, kShortTestMinutes = 372, kExtendedTestMinutes = 373;
constexpr uint8_t kOfflineDoneAuto = 0x82;       // collection completed, automatic collection on
constexpr uint8_t kOfflineCapabilities = 0x5B;   // immediate, auto, abort, surface scan, self-tests
constexpr uint16_t kSaveAndAutosave = 0x0003;
constexpr uint8_t kErrorLogSupported = 0x01;

void build_smart(const SimDrive& d, bool thresholds, uint8_t* out) {
    std::memset(out, 0, 512);
    put16(out, kSmartRevision);
    const std::vector<SmartAttr>& table = d.desc.smart;
    for (size_t k = 0; k < table.size() && k < kAttributes; ++k) {
        uint8_t* e = out + kTableAt + k * kAttributeBytes;
        const SmartAttr& a = table[k];
        e[0] = a.id;
        if (thresholds) {
            e[1] = a.threshold;
            continue;
        }
        put16(e + 1, a.flags);
        e[3] = a.current;
        e[4] = a.worst;
        for (int b = 0; b < 6; ++b) e[5 + b] = static_cast<uint8_t>(a.raw >> (8 * b));
    }
    if (!thresholds) {
        out[kOfflineStatus] = kOfflineDoneAuto;
        put16(out + kOfflineSeconds, 600);
        out[kOfflineCapability] = kOfflineCapabilities;
        put16(out + kSmartCapability, kSaveAndAutosave);
        out[kErrorLogging] = kErrorLogSupported;
        out[kShortTestMinutes] = 2;
        out[kExtendedTestMinutes] = 60;
    }
    out[511] = checksum(out);
}

}  // namespace kavro::sim
