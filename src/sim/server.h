// The modelled media as the server of an emulated drive: content, defects
// and timing of a disk that exists only in the simulated PC.
#pragma once

#include <cstdint>

#include "ide/server.h"

namespace kavro::sim {

// The modelled media of the drive (its `disk`).
class ModelledMedia final : public ide::MediaServer {
public:
    void start(ide::Channels& m, ide::AtaDrive& d, const host::ata::CommandInfo& c) override;
    void start_dma(ide::Channels& m, ide::Channel& ch, ide::AtaDrive& d) override;
    void sector_taken(ide::Channels& m, ide::AtaDrive& d) override;
    void sector_given(ide::Channels& m, ide::AtaDrive& d) override;
    void due(ide::Channels& m, ide::AtaDrive& d, ide::Due due) override;
    void power(ide::Channels& m, ide::AtaDrive& d, bool on) override;
};

}  // namespace kavro::sim
