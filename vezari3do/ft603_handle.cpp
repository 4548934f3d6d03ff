#include "ft603_handle.hpp"

#include "device_checks.hpp"
#include "logging.hpp"
#include "pipe.hpp"

namespace vezari3do {

namespace {

constexpr uint8_t SINGLE_CHANNEL = 4;  // channel of the single-channel mode
// Five slots so that index 4 exists; in this mode create() gives slots 0 to 3 no pipes.
constexpr size_t SINGLE_CHANNEL_COUNT = 5;

}  // namespace

// Takes over the USB handle but sends nothing to the chip; create() does the set-up.
std::unique_ptr<dev_handle> ft603_handle::create_handle(handle_lib&& usb, FT_DEVICE_INFO&) {
    return std::make_unique<ft603_handle>(std::move(usb));
}

// The configuration is read only for a device whose own descriptor fits.
bool ft603_handle::is_geniune_device(device_lib& device) { return ft603_descriptors_match(device); }

ft603_handle::ft603_handle(handle_lib&& usb) : dev_handle(std::move(usb)) {}

ft603_handle::~ft603_handle() = default;

uint8_t ft603_handle::get_fifo_id_from_ep(uint8_t endpoint) const {
    return static_cast<uint8_t>((endpoint & 0x7F) - protocol::FT603_FIFO_OUT_ENDPOINT);
}

bool ft603_handle::read_config_head(uint8_t (&head)[protocol::FT603_CONFIG_HEAD_SIZE]) {
    return usb_lib.vendor_get(protocol::FT603_CONFIG_REQUEST, 0, 0, head, protocol::FT603_CONFIG_HEAD_SIZE);
}

bool ft603_handle::create(FT_TRANSFER_CONF* confs_arg) {
    const FT_TRANSFER_CONF* confs = transfer_confs_or_defaults(confs_arg);

    uint8_t head[protocol::FT603_CONFIG_HEAD_SIZE] = {};
    if (!read_config_head(head)) {
        logging(FT_LOG_LEVEL_ERROR, "Failed to get FT603 chip configuration!\r\n");
        return false;
    }

    // Tells the chip which mode the host uses; a chip that refuses it is
    // driven all the same.
    const uint32_t single_channel_mode = confs[0].single_channel_mode;
    usb_lib.vendor_set(protocol::FT603_SINGLE_CHANNEL_REQUEST, static_cast<uint16_t>(single_channel_mode & 0xFFFF), 0,
                       nullptr, 0);

    if (single_channel_mode != 0) {
        if (!create_fifo_interfaces(SINGLE_CHANNEL_COUNT)) {
            logging(FT_LOG_LEVEL_ERROR, "Failed to init FT603 FIFO interface!\r\n");
            return false;
        }
        usb_lib.claim_interface(0);  // a failed claim shows in the transfers
        return create_pipe(SINGLE_CHANNEL, protocol::FT603_SINGLE_IN_ENDPOINT, &confs[0]) &&
               create_pipe(SINGLE_CHANNEL, protocol::FT603_SINGLE_OUT_ENDPOINT, &confs[0]);
    }

    const protocol::ft603_channels channels = protocol::parse_ft603_channels(head);
    const size_t channel_count = channels.count;
    if (!create_fifo_interfaces(channel_count)) {
        logging(FT_LOG_LEVEL_ERROR, "Failed to init FT603 FIFO interface!\r\n");
        return false;
    }
    for (size_t i = 0; i < channel_count; ++i) {
        const auto channel = static_cast<uint8_t>(i);
        if (!usb_lib.claim_interface(static_cast<int>(i + 1))) {
            logging(FT_LOG_LEVEL_ERROR, "Failed to claim FT603 fifo interface %d\r\n", static_cast<int>(i));
            return false;
        }
        if (channels.in[i] &&
            !create_pipe(channel, static_cast<uint8_t>(protocol::FT603_FIFO_IN_ENDPOINT + i), &confs[i]))
            return false;
        if (channels.out[i] &&
            !create_pipe(channel, static_cast<uint8_t>(protocol::FT603_FIFO_OUT_ENDPOINT + i), &confs[i]))
            return false;
    }
    return true;
}

bool ft603_handle::get_firmware_version(uint32_t* out) {
    uint8_t head[protocol::FT603_CONFIG_HEAD_SIZE] = {};
    if (!out || !read_config_head(head)) return false;
    const std::optional<uint32_t> version = protocol::parse_ft603_firmware_version(head);
    if (!version) return false;
    *out = *version;
    return true;
}

bool ft603_handle::get_chip_config(void* buffer) {
    return buffer && usb_lib.vendor_get(protocol::FT603_CONFIG_REQUEST, 0, 0, static_cast<uint8_t*>(buffer),
                                        static_cast<uint16_t>(chip_config_size()));
}

bool ft603_handle::set_chip_config(void* buffer) {
    return buffer && usb_lib.vendor_set(protocol::FT603_CONFIG_REQUEST, 0, 0, static_cast<uint8_t*>(buffer),
                                        static_cast<uint16_t>(chip_config_size()));
}

bool ft603_handle::setup_pipe(uint8_t, const FT_TRANSFER_CONF*, const FT_PIPE_TRANSFER_CONF*) {
    return true;  // nothing to prepare on the chip
}

FT_STATUS ft603_handle::read_from_pipe(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                                       uint32_t timeout_ms, bool stop_on_underrun) {
    (void)stop_on_underrun;
    return p->read(buffer, length, transferred, timeout_ms);
}

FT_STATUS ft603_handle::write_to_pipe(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                                      uint32_t timeout_ms) {
    return p->write(buffer, length, transferred, timeout_ms);
}

// No session commands: the transfer is its pieces.
FT_STATUS ft603_handle::read_from_pipe_Async(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                                             async_slot* overlapped, bool) {
    if (transferred) *transferred = 0;
    return start_async(p, buffer, length, nullptr, overlapped);
}

FT_STATUS ft603_handle::write_to_pipe_Async(pipe* p, uint8_t* buffer, uint32_t length, uint32_t* transferred,
                                            async_slot* overlapped) {
    if (transferred) *transferred = 0;
    return start_async(p, buffer, length, nullptr, overlapped);
}

// False because there is no session to stop, not because a command failed.
bool ft603_handle::stop_session_Ex(uint8_t) { return false; }

FT_STATUS ft603_handle::SetStreamPipe(pipe*, uint32_t) { return FT_OK; }

FT_STATUS ft603_handle::ClearStreamPipe(pipe*) { return FT_OK; }

}  // namespace vezari3do
