#include "ft603_handle.hpp"

#include "pipe.hpp"

namespace vezari3do {

namespace {
constexpr uint8_t FT603_CONFIG_REQUEST = 1;
}

std::unique_ptr<dev_handle> ft603_handle::create_handle(handle_lib&& usb, FT_DEVICE_INFO&)
{
    return std::make_unique<ft603_handle>(std::move(usb));
}

ft603_handle::ft603_handle(handle_lib&& usb) : dev_handle(std::move(usb)) {}

ft603_handle::~ft603_handle() = default;

uint8_t ft603_handle::get_fifo_id_from_ep(uint8_t endpoint) const
{
    return static_cast<uint8_t>((endpoint & 0x7F) - 1);
}

bool ft603_handle::create(FT_TRANSFER_CONF*)
{
    return false;  // FT603 set-up not available: nothing claimed, no pipes
}

bool ft603_handle::get_firmware_version(uint32_t*)
{
    return false;
}

bool ft603_handle::get_chip_config(void* buffer)
{
    return buffer && usb_lib.vendor_get(FT603_CONFIG_REQUEST, 0, 0, static_cast<uint8_t*>(buffer),
                                        get_chip_config_length());
}

bool ft603_handle::set_chip_config(void* buffer)
{
    return buffer && usb_lib.vendor_set(FT603_CONFIG_REQUEST, 0, 0, static_cast<uint8_t*>(buffer),
                                        get_chip_config_length());
}

bool ft603_handle::setup_pipe(uint8_t, const FT_TRANSFER_CONF*, const FT_PIPE_TRANSFER_CONF*)
{
    return true;  // nothing to prepare on the chip
}

FT_STATUS ft603_handle::read_from_pipe(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                                       uint32_t timeout_ms, bool stop_on_underrun)
{
    return p->read(buffer, length, transferred, timeout_ms, stop_on_underrun, false);
}

FT_STATUS ft603_handle::write_to_pipe(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                                      uint32_t timeout_ms)
{
    return p->write(buffer, length, transferred, timeout_ms);
}

FT_STATUS ft603_handle::read_from_pipe_Async(pipe*, uint8_t*, uint32_t, uint32_t* transferred, void*, bool)
{
    if (transferred)
        *transferred = 0;
    return FT_NOT_SUPPORTED;
}

FT_STATUS ft603_handle::write_to_pipe_Async(pipe*, uint8_t*, uint32_t, uint32_t* transferred, void*)
{
    if (transferred)
        *transferred = 0;
    return FT_NOT_SUPPORTED;
}

bool ft603_handle::stop_session_Ex(uint8_t)
{
    return false;
}

FT_STATUS ft603_handle::SetStreamPipe(pipe*, uint32_t)
{
    return FT_OK;
}

FT_STATUS ft603_handle::ClearStreamPipe(pipe*)
{
    return FT_OK;
}

}  // namespace vezari3do
