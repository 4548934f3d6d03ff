#include "ft600a_handle.hpp"

namespace vezari3do {

ft600a_handle::ft600a_handle(handle_lib&& usb, uint32_t revision, FT_DEVICE_INFO& info)
    : ft600_handle(std::move(usb), revision, info)
{
}

ft600a_handle::~ft600a_handle() = default;

bool ft600a_handle::create(FT_TRANSFER_CONF*)
{
    return false;  // revision-A set-up not available: nothing claimed, nothing armed
}

}  // namespace vezari3do
