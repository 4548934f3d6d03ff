// The chip the pipe benchmarks measure against: an emulated FT601 whose model
// drops what it is written and sends no notifications, plugged at bus 2,
// port 1, address 5.
#ifndef FIFOLYNX_BENCH_BENCH_CHIP_HPP
#define FIFOLYNX_BENCH_BENCH_CHIP_HPP

#include <cstdint>
#include <memory>

#include "fifolynx/emu/models.hpp"
#include "fifolynx/emu/testbed.hpp"

namespace fifolynx::bench {

struct bench_chip {
    std::shared_ptr<emu::ft60x_model> model;
    int id = -1;
    uint32_t location = 0;  // bus << 8 | address
};

inline bench_chip plug_bench_chip(emu::testbed& bed) {
    emu::ft60x_options options;
    options.keep_out_bytes = false;  // writes are dropped by the chip model
    options.auto_notify = false;
    bench_chip chip;
    chip.model = std::make_shared<emu::ft60x_model>(options);
    emu::device_location loc;
    loc.bus = 2;
    loc.port_path = {1};
    loc.address = 5;
    chip.id = bed.plug(chip.model, loc);
    chip.location = bed.loc_id(chip.id);
    return chip;
}

}  // namespace fifolynx::bench

#endif
