// Handler for FT600 and FT601 chips (revision above 0x105; ft600a_handle
// handles the older ones).
#pragma once

#include "dev_handle.hpp"

#include <map>
#include <memory>

namespace vezari3do {

class interrupt_transfer;

constexpr uint8_t SESSION_ENDPOINT = 0x01;
constexpr uint8_t INTERRUPT_ENDPOINT = 0x81;
constexpr size_t FT600_CHIP_CONFIG_SIZE = 152;

class ft600_handle : public dev_handle {
public:
    static std::unique_ptr<dev_handle> create_handle(handle_lib&& usb, FT_DEVICE_INFO& info);
    static bool is_geniune_device(device_lib& device);

    ft600_handle(handle_lib&& usb, uint32_t firmware_version, FT_DEVICE_INFO& info);
    ~ft600_handle() override;
    // ... the full set of overrides is declared by the handler implementation.
};

}  // namespace vezari3do
