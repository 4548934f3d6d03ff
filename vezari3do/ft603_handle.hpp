// Handler for FT603 chips.
#pragma once

#include "dev_handle.hpp"

#include <memory>

namespace vezari3do {

class ft603_handle : public dev_handle {
public:
    static std::unique_ptr<dev_handle> create_handle(handle_lib&& usb, FT_DEVICE_INFO& info);
    static bool is_geniune_device(device_lib& device);

    explicit ft603_handle(handle_lib&& usb);
    ~ft603_handle() override;
    // ... the full set of overrides is declared by the handler implementation.
};

}  // namespace vezari3do
