// Handler for FT600/FT601 chips of revision 0x105 and lower.  Such chips need
// a status request beside the data request and an explicit stop of every
// transfer session at close; until that set-up is in place this handler
// refuses to set the chip up, so such an open fails cleanly.
#pragma once

#include "ft600_handle.hpp"

namespace vezari3do {

class ft600a_handle : public ft600_handle {
public:
    ft600a_handle(handle_lib&& usb, uint32_t revision, FT_DEVICE_INFO& info);
    ~ft600a_handle() override;

    bool create(FT_TRANSFER_CONF* confs) override;
};

}  // namespace vezari3do
